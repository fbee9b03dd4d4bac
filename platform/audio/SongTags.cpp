// The song's tags (see SongTags.h): our own ID3v2 and ID3v1 reader, over a few large reads of
// the file. SongTagsRead runs on the thread that asks (never the main one); the background read
// on a thread of its own, handing over on the main loop.
#include "platform/audio/SongTags.h"

#include "platform/app/RunLoop.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
// What is read of the file's start at first, and at most, so that a tag with a large picture
// before its texts costs no more than one more read.
constexpr size_t kHeadBytes = 256 * 1024;
constexpr size_t kTagBytesMax = 1024 * 1024;
constexpr size_t kId3v1Bytes = 128;

uint32_t bigEndian(const uint8_t *b, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | b[i];
    return value;
}

// A synchsafe integer (7 bits a byte), or -1 when a byte has its top bit set.
int64_t synchsafe(const uint8_t *b) {
    if ((b[0] | b[1] | b[2] | b[3]) & 0x80)
        return -1;
    return (int64_t(b[0]) << 21) | (int64_t(b[1]) << 14) | (int64_t(b[2]) << 7) | int64_t(b[3]);
}

// Undoes the unsynchronisation scheme: every 0xFF 0x00 becomes 0xFF.
std::vector<uint8_t> resynchronised(const uint8_t *b, size_t n) {
    std::vector<uint8_t> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(b[i]);
        if (b[i] == 0xFF && i + 1 < n && b[i + 1] == 0x00)
            ++i;
    }
    return out;
}

void appendUtf8(std::string &out, uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

constexpr uint32_t kReplacement = 0xFFFD;

std::string latin1(const uint8_t *b, size_t n) {
    std::string out;
    for (size_t i = 0; i < n && b[i] != 0; ++i)
        appendUtf8(out, b[i]);
    return out;
}

// UTF-16 up to its first U+0000, big-endian unless a byte order mark says otherwise (or
// `little` asks for it); an unpaired surrogate becomes U+FFFD.
std::string utf16(const uint8_t *b, size_t n, bool little) {
    size_t i = 0;
    if (n >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
        little = b[0] == 0xFF;
        i = 2;
    }
    auto unit = [&](size_t at) {
        return little ? uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8)
                      : (uint32_t(b[at]) << 8) | uint32_t(b[at + 1]);
    };
    std::string out;
    for (; i + 1 < n; i += 2) {
        uint32_t c = unit(i);
        if (c == 0)
            break;
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < n && unit(i + 2) >= 0xDC00 &&
            unit(i + 2) < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = kReplacement;
        }
        appendUtf8(out, c);
    }
    return out;
}

// A text's value: trailing spaces (ID3v1 pads with them) left out, absent when nothing is left.
std::optional<std::string> value(std::string text) {
    text.erase(text.find_last_not_of(' ') + 1);
    if (text.empty())
        return std::nullopt;
    return text;
}

// A text frame's first string (ID3v2.4 may hold several, separated by U+0000), as UTF-8.
std::optional<std::string> textFrame(const uint8_t *b, size_t n) {
    if (n < 1)
        return std::nullopt;
    const uint8_t *text = b + 1;
    const size_t length = n - 1;
    switch (b[0]) {
    case 0:
        return value(latin1(text, length));
    case 1:
        // A byte order mark is required; without one, little-endian is what writers meant.
        return value(utf16(text, length, true));
    case 2:
        return value(utf16(text, length, false));
    case 3:
        return value(
            SongTagsValidUtf8(std::string_view(reinterpret_cast<const char *>(text), length)));
    default:
        return std::nullopt;
    }
}

// The size of the ID3v2 tag (header and footer included) at b, or 0 when there is none.
size_t id3v2Size(const uint8_t *b, size_t n) {
    if (n < 10 || std::memcmp(b, "ID3", 3) != 0 || b[3] < 2 || b[3] > 4 || b[4] == 0xFF)
        return 0;
    const int64_t size = synchsafe(b + 6);
    if (size < 0)
        return 0;
    return 10 + size_t(size) + ((b[3] == 4 && (b[5] & 0x10)) ? 10 : 0);
}

void parseId3v2(const uint8_t *b, size_t n, SongTags &tags) {
    if (id3v2Size(b, n) == 0)
        return;
    const int major = b[3];
    const uint8_t flags = b[5];
    const size_t body = std::min<size_t>(size_t(synchsafe(b + 6)), n - 10);
    // Unsynchronisation of the whole tag (2.2 and 2.3; 2.4 marks it per frame).
    std::vector<uint8_t> tag = (flags & 0x80) && major < 4
                                   ? resynchronised(b + 10, body)
                                   : std::vector<uint8_t>(b + 10, b + 10 + body);
    size_t at = 0;
    if (flags & 0x40) {
        if (major == 2 || tag.size() < 4)
            return; // 2.2: compression, which no writer used
        const int64_t extended =
            major == 3 ? int64_t(bigEndian(tag.data(), 4)) + 4 : synchsafe(tag.data());
        if (extended < 0 || size_t(extended) > tag.size())
            return;
        at = size_t(extended);
    }
    const size_t header = major == 2 ? 6 : 10;
    while (at + header <= tag.size() && tag[at] != 0 && !(tags.title && tags.artist)) {
        const uint8_t *frame = tag.data() + at;
        int64_t size = 0;
        uint8_t format = 0;
        if (major == 2) {
            size = bigEndian(frame + 3, 3);
        } else if (major == 3) {
            size = bigEndian(frame + 4, 4);
            // Compression and encryption hide the text; a group byte comes before it.
            format = uint8_t(((frame[9] & 0xC0) ? 0x04 : 0) | ((frame[9] & 0x20) ? 0x40 : 0));
        } else {
            // Some writers put plain sizes in 2.4 tags; a size that is not synchsafe is one.
            size = synchsafe(frame + 4);
            if (size < 0)
                size = bigEndian(frame + 4, 4);
            format = frame[9];
        }
        const size_t data = at + header;
        if (size_t(size) > tag.size() - data)
            break;
        at = data + size_t(size);
        const std::string id(reinterpret_cast<const char *>(frame), major == 2 ? 3 : 4);
        std::optional<std::string> *field = nullptr;
        if (id == "TIT2" || id == "TT2")
            field = &tags.title;
        else if (id == "TPE1" || id == "TP1")
            field = &tags.artist;
        if (field == nullptr || field->has_value() || (format & 0x0C))
            continue;
        size_t skip = ((format & 0x40) ? 1 : 0) + ((format & 0x01) ? 4 : 0);
        if (skip > size_t(size))
            continue;
        std::vector<uint8_t> text(tag.begin() + long(data + skip), tag.begin() + long(at));
        if (format & 0x02)
            text = resynchronised(text.data(), text.size());
        *field = textFrame(text.data(), text.size());
    }
}

// ID3v1 has no stated encoding; only plain ASCII is taken as text.
std::optional<std::string> id3v1Field(const uint8_t *b) {
    std::string text;
    for (size_t i = 0; i < 30 && b[i] != 0; ++i) {
        if (b[i] >= 0x80)
            return std::nullopt;
        text += char(b[i]);
    }
    return value(text);
}

// Whether bytes hold the start of an MPEG audio frame (layer III) in their first 64 KiB.
bool mpegAudio(const uint8_t *b, size_t n) {
    n = std::min<size_t>(n, 64 * 1024);
    for (size_t i = 0; i + 3 < n; ++i)
        if (b[i] == 0xFF && (b[i + 1] & 0xE0) == 0xE0 && ((b[i + 1] >> 1) & 3) == 1 &&
            ((b[i + 1] >> 3) & 3) != 1 && (b[i + 2] >> 4) != 15 && ((b[i + 2] >> 2) & 3) != 3)
            return true;
    return false;
}

bool otherContainer(const uint8_t *b, size_t n) {
    if (n < 4)
        return false;
    for (const char *magic : {"RIFF", "RIFX", "RF64", "FORM", "fLaC", "OggS"})
        if (std::memcmp(b, magic, 4) == 0)
            return true;
    return false;
}

ssize_t readAt(int fd, uint8_t *buffer, size_t length, off_t offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t got = ::pread(fd, buffer + done, length - done, offset + off_t(done));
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
    std::string out;
    const auto *b = reinterpret_cast<const uint8_t *>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n && b[i] != 0) {
        const uint8_t lead = b[i];
        size_t length = 0;
        uint8_t low = 0x80, high = 0xBF; // the range of the second byte
        if (lead < 0x80) {
            out += char(lead);
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        size_t good = length == 0 ? 0 : 1;
        while (good > 0 && good < length && i + good < n) {
            const uint8_t next = b[i + good];
            if (next < (good == 1 ? low : 0x80) || next > (good == 1 ? high : 0xBF))
                break;
            ++good;
        }
        if (length > 0 && good == length) {
            out.append(reinterpret_cast<const char *>(b + i), length);
            i += length;
        } else {
            appendUtf8(out, kReplacement);
            i += std::max<size_t>(good, 1);
        }
    }
    return out;
}

SongTags SongTagsParse(const uint8_t *head, size_t headSize, const uint8_t *tail, size_t tailSize,
                       bool mpeg) {
    SongTags tags;
    if (head == nullptr || otherContainer(head, headSize))
        return tags;
    parseId3v2(head, headSize, tags);
    if (mpeg && tail != nullptr && tailSize >= kId3v1Bytes) {
        const uint8_t *v1 = tail + tailSize - kId3v1Bytes;
        if (std::memcmp(v1, "TAG", 3) == 0) {
            if (!tags.title)
                tags.title = id3v1Field(v1 + 3);
            if (!tags.artist)
                tags.artist = id3v1Field(v1 + 33);
        }
    }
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
    const size_t size = size_t(info.st_size);
    std::vector<uint8_t> head(std::min(size, kHeadBytes));
    ssize_t got = readAt(fd, head.data(), head.size(), 0);
    if (got < 0)
        return {};
    head.resize(size_t(got));
    if (otherContainer(head.data(), head.size()))
        return {};
    const size_t tagSize = id3v2Size(head.data(), head.size());
    if (tagSize > head.size() && head.size() == kHeadBytes) {
        const size_t more = std::min(tagSize, kTagBytesMax) - head.size();
        head.resize(head.size() + more);
        got = readAt(fd, head.data() + kHeadBytes, more, off_t(kHeadBytes));
        head.resize(kHeadBytes + size_t(std::max<ssize_t>(got, 0)));
    }
    const size_t audio = std::min(tagSize, head.size());
    const bool mpeg = mpegAudio(head.data() + audio, head.size() - audio);
    std::vector<uint8_t> tail;
    if (mpeg && size >= kId3v1Bytes) {
        if (size <= head.size()) {
            tail.assign(head.begin() + long(size - kId3v1Bytes), head.begin() + long(size));
        } else {
            tail.resize(kId3v1Bytes);
            if (readAt(fd, tail.data(), kId3v1Bytes, off_t(size - kId3v1Bytes)) !=
                ssize_t(kId3v1Bytes))
                tail.clear();
        }
    }
    return SongTagsParse(head.data(), head.size(), tail.data(), tail.size(), mpeg);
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
