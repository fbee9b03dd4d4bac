// The song's tags (see SongTags.h): libmpg123's ID3 reader, over a few large reads of the file
// held in memory. SongTagsRead runs on the thread that asks (never the main one); the background
// read on a thread of its own, handing over on the main loop.
#include "platform/audio/file/SongTags.h"

#include "platform/foundation/RunLoop.h"

#include <glib.h>
#include <mpg123.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
// What is read of the file's start: a first read, and at most one more for an ID3v2 tag larger
// than it (with the audio after the tag, where libmpg123 finds the first frame).
constexpr size_t kHeadBytes = 256 * 1024;
constexpr size_t kHeadBytesMax = 1024 * 1024;
constexpr size_t kAudioBytes = 16 * 1024;
constexpr size_t kId3v1Bytes = 128;

// The file as libmpg123 reads it: its real size, its first and last bytes; what lies between
// was not read and reads as the end of the file. The reader's own thread.
struct KnownBytes {
    const uint8_t *head;
    size_t headSize;
    const uint8_t *tail;
    size_t tailSize;
    int64_t size;
    int64_t at;
};

mpg123_ssize_t readKnown(void *handle, void *buffer, size_t count) {
    KnownBytes &file = *static_cast<KnownBytes *>(handle);
    const int64_t tailStart = file.size - int64_t(file.tailSize);
    const uint8_t *from = nullptr;
    int64_t available = 0;
    if (file.at < int64_t(file.headSize)) {
        from = file.head + file.at;
        available = int64_t(file.headSize) - file.at;
    } else if (file.at >= tailStart && file.at < file.size) {
        from = file.tail + (file.at - tailStart);
        available = file.size - file.at;
    }
    const size_t n = size_t(std::min<uint64_t>(uint64_t(available), count));
    if (n > 0)
        std::memcpy(buffer, from, n);
    file.at += int64_t(n);
    return mpg123_ssize_t(n);
}

off_t seekKnown(void *handle, off_t offset, int whence) {
    KnownBytes &file = *static_cast<KnownBytes *>(handle);
    const int64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? file.at
                         : whence == SEEK_END ? file.size
                                              : -1;
    if (base < 0 || offset < -base || offset > std::numeric_limits<int64_t>::max() - base) {
        errno = EINVAL;
        return -1;
    }
    file.at = base + offset;
    return off_t(file.at);
}

// The size of the ID3v2 tag at the file's start as its header states it, or 0 when none.
size_t id3v2Size(const uint8_t *b, size_t n) {
    if (n < 10 || std::memcmp(b, "ID3", 3) != 0 || ((b[6] | b[7] | b[8] | b[9]) & 0x80))
        return 0;
    const size_t body = (size_t(b[6]) << 21) | (size_t(b[7]) << 14) | (size_t(b[8]) << 7) | b[9];
    return 10 + body + ((b[3] == 4 && (b[5] & 0x10)) ? 10 : 0);
}

// Whether the bytes are a WAV, AIFF, FLAC or Ogg file, which the decoding reader gives to
// libsndfile and whose bytes are never searched for ID3 tags (a FLAC may have one before it).
bool otherFormat(const uint8_t *b, size_t n) {
    if (n >= 4)
        for (const char *magic : {"RIFF", "RIFX", "RF64", "FORM", "fLaC", "OggS"})
            if (std::memcmp(b, magic, 4) == 0)
                return true;
    const size_t tag = id3v2Size(b, n);
    return tag > 0 && tag <= n && n - tag >= 4 && std::memcmp(b + tag, "fLaC", 4) == 0;
}

// A text as valid UTF-8, trailing spaces (ID3v1 pads with them) left out; absent when empty.
std::optional<std::string> text(std::string_view bytes) {
    std::string valid = SongTagsValidUtf8(bytes);
    valid.erase(valid.find_last_not_of(' ') + 1);
    if (valid.empty())
        return std::nullopt;
    return valid;
}

// An ID3v2 text, as libmpg123 converted it to UTF-8: its first value (values are separated by
// NUL), made valid, since libmpg123 passes UTF-8 frames on as they are.
std::optional<std::string> text(const mpg123_string *field) {
    if (field == nullptr || field->p == nullptr)
        return std::nullopt;
    return text(std::string_view(field->p, field->fill));
}

// ID3v1 has no stated encoding; only plain ASCII is taken as text.
std::optional<std::string> id3v1Text(const char (&field)[30]) {
    const std::string_view bytes(field, strnlen(field, sizeof field));
    if (std::any_of(bytes.begin(), bytes.end(), [](char c) { return uint8_t(c) >= 0x80; }))
        return std::nullopt;
    return text(bytes);
}

struct HandleDeleter {
    void operator()(mpg123_handle *mh) const {
        mpg123_close(mh);
        mpg123_delete(mh);
    }
};

// Reads up to `length` bytes at `offset`, retrying short reads; the bytes read, or -1.
ssize_t readAt(int fd, uint8_t *buffer, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(fd, buffer + done, length - done, off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += size_t(got);
    }
    return ssize_t(done);
}
} // namespace

std::string SongTagsValidUtf8(std::string_view bytes) {
    bytes = bytes.substr(0, bytes.find('\0'));
    if (bytes.empty())
        return {};
    std::unique_ptr<gchar, decltype(&g_free)> valid(
        g_utf8_make_valid(bytes.data(), gssize(bytes.size())), g_free);
    return valid ? std::string(valid.get()) : std::string();
}

SongTags SongTagsParse(const uint8_t *head, size_t headSize, const uint8_t *tail, size_t tailSize,
                       uint64_t fileSize) {
    SongTags tags;
    if (head == nullptr || otherFormat(head, headSize) ||
        fileSize > uint64_t(std::numeric_limits<int64_t>::max()))
        return tags;
    KnownBytes file{head,
                    std::min<uint64_t>(headSize, fileSize),
                    tail,
                    tail ? std::min<uint64_t>(tailSize, fileSize) : 0,
                    int64_t(fileSize),
                    0};
    std::unique_ptr<mpg123_handle, HandleDeleter> mh(mpg123_new(nullptr, nullptr));
    if (!mh || mpg123_param(mh.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0.0) != MPG123_OK ||
        mpg123_replace_reader_handle(mh.get(), readKnown, seekKnown, nullptr) != MPG123_OK ||
        mpg123_open_handle(mh.get(), &file) != MPG123_OK)
        return tags;
    // Opening read the ID3v1 tag at the end; by the first frame's format libmpg123 has read the
    // ID3v2 tag before it, and found MPEG audio, without which neither tag is taken.
    long rate = 0;
    int channels = 0, encoding = 0;
    mpg123_id3v1 *v1 = nullptr;
    mpg123_id3v2 *v2 = nullptr;
    if (mpg123_getformat(mh.get(), &rate, &channels, &encoding) != MPG123_OK ||
        mpg123_id3(mh.get(), &v1, &v2) != MPG123_OK)
        return tags;
    if (v2 != nullptr) {
        tags.title = text(v2->title);
        tags.artist = text(v2->artist);
    }
    if (v1 != nullptr && !tags.title)
        tags.title = id3v1Text(v1->title);
    if (v1 != nullptr && !tags.artist)
        tags.artist = id3v1Text(v1->artist);
    return tags;
}

SongTags SongTagsRead(const std::optional<std::string> &path) {
    if (!path)
        return {};
    // Non-blocking, so that a FIFO or a device in the song's place is refused, not waited on.
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    std::unique_ptr<int, void (*)(int *)> closing(new int(fd), [](int *f) {
        ::close(*f);
        delete f;
    });
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
        return {};
    const uint64_t size = uint64_t(info.st_size);
    std::vector<uint8_t> head(size_t(std::min<uint64_t>(size, kHeadBytes)));
    ssize_t got = readAt(fd, head.data(), head.size(), 0);
    if (got < 0)
        return {};
    head.resize(size_t(got));
    if (otherFormat(head.data(), head.size()))
        return {};
    const size_t wanted = std::min<uint64_t>(
        std::min(id3v2Size(head.data(), head.size()) + kAudioBytes, kHeadBytesMax), size);
    if (head.size() == kHeadBytes && wanted > kHeadBytes) {
        head.resize(wanted);
        got = readAt(fd, head.data() + kHeadBytes, wanted - kHeadBytes, kHeadBytes);
        head.resize(kHeadBytes + size_t(std::max<ssize_t>(got, 0)));
    }
    std::vector<uint8_t> tail(size_t(std::min<uint64_t>(size - head.size(), kId3v1Bytes)));
    if (!tail.empty() &&
        readAt(fd, tail.data(), tail.size(), size - tail.size()) != ssize_t(tail.size()))
        tail.clear();
    return SongTagsParse(head.data(), head.size(), tail.data(), tail.size(), size);
}

void SongTagsReadInBackground(std::optional<std::string> path, unsigned deadlineMs,
                              std::function<void(SongTags)> done) {
    // Touched on the main thread only: the read's hand-over and the deadline both run there.
    struct Handover {
        std::function<void(SongTags)> done;
        void deliver(SongTags tags) {
            if (!done)
                return;
            std::function<void(SongTags)> once = std::move(done);
            done = nullptr;
            once(std::move(tags));
        }
    };
    auto handover = std::make_shared<Handover>();
    handover->done = std::move(done);
    try {
        std::thread([path = std::move(path), handover] {
            SongTags tags = SongTagsRead(path);
            RunLoopPerformOnMain([handover, tags] { handover->deliver(tags); });
        }).detach();
    } catch (const std::system_error &) {
        handover->deliver({});
        return;
    }
    RunLoopAddTimer(deadlineMs, [handover] {
        handover->deliver({});
        return false;
    });
}
