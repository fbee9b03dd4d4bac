// The song's tags over libmpg123 (see Mpg123Tags.h). Runs on the thread that asks.
#include "platform/audio/Mpg123Tags.h"

#include <mpg123.h>
#include <mutex>

namespace {
// A tag's text, absent when it is empty or only spaces (ID3v1 pads with them).
std::optional<std::string> text(const char *bytes, std::size_t length) {
    std::string value(bytes, length);
    value.erase(value.find_last_not_of(std::string(" \0", 2)) + 1);
    if (value.empty())
        return std::nullopt;
    return value;
}

std::optional<std::string> text(const mpg123_string *field) {
    if (!field || !field->p || field->fill == 0)
        return std::nullopt;
    // fill counts the closing zero.
    return text(field->p, field->fill - 1);
}

std::optional<std::string> text(const char (&field)[30]) {
    std::size_t length = 0;
    while (length < sizeof field && field[length])
        ++length;
    // ID3v1 has no stated encoding; only plain ASCII is taken as text.
    for (std::size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(field[i]) >= 0x80)
            return std::nullopt;
    return text(field, length);
}
} // namespace

SongTags Mpg123ReadTags(const std::optional<std::string> &path) {
    SongTags tags;
    if (!path)
        return tags;
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
    int error = MPG123_OK;
    mpg123_handle *mh = mpg123_new(nullptr, &error);
    if (!mh)
        return tags;
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    long rate = 0;
    int channels = 0, encoding = 0;
    // The first frame's format: by then libmpg123 has read the tags before it.
    if (mpg123_open(mh, path->c_str()) == MPG123_OK &&
        mpg123_getformat(mh, &rate, &channels, &encoding) == MPG123_OK &&
        (mpg123_meta_check(mh) & MPG123_ID3)) {
        mpg123_id3v1 *v1 = nullptr;
        mpg123_id3v2 *v2 = nullptr;
        if (mpg123_id3(mh, &v1, &v2) == MPG123_OK) {
            if (v2) {
                tags.title = text(v2->title);
                tags.artist = text(v2->artist);
            }
            if (v1 && !tags.title)
                tags.title = text(v1->title);
            if (v1 && !tags.artist)
                tags.artist = text(v1->artist);
        }
    }
    mpg123_close(mh);
    mpg123_delete(mh);
    return tags;
}
