// libFuzzer target: arbitrary bytes as a song's tags (ill-formed UTF-8 and UTF-16 above all),
// read by libmpg123 from memory, and from a file. Whatever the bytes, the tag reader may not crash
// or overrun, and every text it gives is valid UTF-8 without NUL, as GLib checks it. Fuzzer's
// thread only.
#include "platform/audio/file/SongTags.h"

#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {
void check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

void checkText(const std::optional<std::string> &text) {
    if (!text)
        return;
    check(!text->empty(), "an empty text is absent");
    check(g_utf8_validate(text->data(), gssize(text->size()), nullptr), "valid UTF-8");
    check(text->find('\0') == std::string::npos, "no NUL");
}

void checkTags(const SongTags &tags) {
    checkText(tags.title);
    checkText(tags.artist);
}

// The bytes as a file, at a path that never changes.
const std::string &inputPath() {
    static const std::string path = [] {
        int fd = memfd_create("fuzz-song-tags", MFD_CLOEXEC);
        check(fd >= 0, "memfd_create");
        return "/proc/self/fd/" + std::to_string(fd);
    }();
    return path;
}

void setInput(const uint8_t *data, size_t size) {
    const int fd = std::atoi(inputPath().c_str() + std::string("/proc/self/fd/").size());
    check(ftruncate(fd, 0) == 0, "ftruncate");
    size_t done = 0;
    while (done < size) {
        ssize_t wrote = pwrite(fd, data + done, size - done, off_t(done));
        check(wrote > 0, "pwrite");
        done += size_t(wrote);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text =
        SongTagsValidUtf8(std::string_view(reinterpret_cast<const char *>(data), size));
    check(g_utf8_validate(text.data(), gssize(text.size()), nullptr), "valid UTF-8");
    // The bytes as a whole file (an ID3v2 tag at the start, an ID3v1 tag in the last 128 bytes),
    // and as the first and last bytes of a larger one, the bytes between them never read.
    const size_t tail = size < 128 ? size : 128;
    checkTags(SongTagsParse(data, size, data + size - tail, tail, size));
    checkTags(SongTagsParse(data, size - tail, data + size - tail, tail, size + 4096));
    checkTags(SongTagsParse(data, size, nullptr, 0, uint64_t(size) * 2));
    setInput(data, size);
    checkTags(SongTagsRead(inputPath()));
    return 0;
}
