// MP3 decoding over libmpg123 (see Mpg123Decoder.h). Runs on the thread that holds the reader.
#include "platform/audio/file/Mpg123Decoder.h"

#include "platform/audio/file/AudioFileContent.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <mpg123.h>
#include <mutex>
#include <unistd.h>

namespace {
void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
}

// Bytes read from the file at a time for libmpg123's small reads: little after an open or a seek
// (an open reads a frame or two, a seek into a part of the song only that part), twice as much at
// each read on from there.
constexpr size_t kReadAheadBytes = 256 * 1024;
constexpr size_t kFirstReadAheadBytes = 8 * 1024;

// How many reads in a row may deliver nothing before a stream counts as ended.
constexpr int kMaxIdleReads = 64;
} // namespace

std::unique_ptr<Mpg123Decoder> Mpg123Decoder::open(int fd, Length length, const View &view,
                                                   int64_t knownLength) {
    initLibrary();
    std::unique_ptr<Mpg123Decoder> decoder(new Mpg123Decoder);
    decoder->fd = fd;
    decoder->lengthFrom = length;
    decoder->begin = std::min(view.bytes.begin, view.bytes.end);
    decoder->end = view.bytes.end;
    decoder->tagFramesAt = view.tagFramesAt;
    decoder->startIndex = view.startIndex;
    decoder->indexStep = view.indexStep;
    decoder->spans.watch(fd);
    if (view.kept && view.kept->version == decoder->spans.version()) {
        decoder->kept = view.kept;
    }
    if (view.tagFramesAt != 0) {
        decoder->tagFrames = view.tagFrames ? view.tagFrames : decoder->scannedFrames();
        if (!decoder->tagFrames) {
            return nullptr;
        }
    }
    if (length == Length::Walked && knownLength < 0) {
        decoder->lengthFrom = Length::Scanned;
    }
    if ((length == Length::Decoded || length == Length::Walked) && knownLength >= 0) {
        decoder->length = knownLength;
    } else if (length == Length::Decoded) {
        const int64_t decoded = decoder->createHandle() ? decoder->decodedLength() : -1;
        if (decoded < 0) {
            return nullptr;
        }
        decoder->length = decoded;
    }
    if (!decoder->createHandle() || !decoder->start()) {
        return nullptr;
    }
    return decoder;
}

// A fresh libmpg123 handle in place of the last: a handle that has decoded keeps some of its
// state through a close and an open, so that a damaged stream can decode differently again.
bool Mpg123Decoder::createHandle() {
    if (handle != nullptr) {
        mpg123_close(handle);
        mpg123_delete(handle);
        handle = nullptr;
    }
    int error = MPG123_OK;
    mpg123_handle *mh = mpg123_new(nullptr, &error);
    if (mh == nullptr) {
        return false;
    }
    handle = mh;
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0.0);
    // Resync across damage of any length: the stream's end is where the frames end.
    mpg123_param(mh, MPG123_RESYNC_LIMIT, -1, 0.0);
    // Only 16-bit stereo at the stream's own rate: libmpg123 duplicates mono itself.
    mpg123_format_none(mh);
    const long *rates = nullptr;
    size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (size_t i = 0; i < rateCount; ++i) {
        mpg123_format(mh, rates[i], MPG123_STEREO, MPG123_ENC_SIGNED_16);
    }
    return mpg123_replace_reader_handle(mh, &Mpg123Decoder::readStream, &Mpg123Decoder::seekStream,
                                        nullptr) == MPG123_OK;
}

// Puts the tag's frame count in place of the file's own where bytes [from, from + count) of the
// file cover it.
void Mpg123Decoder::overlayTag(uint8_t *bytes, uint64_t from, size_t count) const {
    if (!tagFrames || tagFramesAt + 4 <= from || tagFramesAt >= from + count) {
        return;
    }
    for (uint64_t i = 0; i < 4; ++i) {
        const uint64_t at = tagFramesAt + i;
        if (at >= from && at < from + count) {
            bytes[at - from] = uint8_t(*tagFrames >> (24 - 8 * i));
        }
    }
}

long Mpg123Decoder::readStream(void *self, void *buffer, size_t bytes) {
    auto *decoder = static_cast<Mpg123Decoder *>(self);
    const uint64_t left = decoder->end > decoder->position ? decoder->end - decoder->position : 0;
    bytes = size_t(std::min<uint64_t>(bytes, left));
    if (bytes == 0) {
        return 0;
    }
    // Bytes the walk read come from memory, as they were then.
    size_t beforeKept = SIZE_MAX;
    if (decoder->kept) {
        if (const uint8_t *from = decoder->kept->at(decoder->position, &beforeKept)) {
            bytes = std::min(bytes, beforeKept);
            std::memcpy(buffer, from, bytes);
            decoder->spans.note(decoder->position, from, bytes);
            decoder->overlayTag(static_cast<uint8_t *>(buffer), decoder->position, bytes);
            decoder->position += bytes;
            return long(bytes);
        }
    }
    // libmpg123 reads a header, then a frame, and a byte at a time while it resyncs: the reads
    // come from a window read ahead of them.
    std::vector<uint8_t> &ahead = decoder->readAhead;
    if (decoder->position < decoder->aheadStart ||
        decoder->position + bytes > decoder->aheadStart + decoder->aheadFilled) {
        if (decoder->wasRewritten || decoder->failedErrno != 0) {
            return decoder->wasRewritten ? 0 : -1;
        }
        const bool readingOn = decoder->aheadFilled > 0 &&
                               decoder->position >= decoder->aheadStart &&
                               decoder->position <= decoder->aheadStart + decoder->aheadFilled;
        decoder->aheadSize =
            readingOn ? std::min(kReadAheadBytes, 2 * decoder->aheadSize) : kFirstReadAheadBytes;
        uint64_t room = std::min<uint64_t>(left, beforeKept);
        if (decoder->readLimit > decoder->position) {
            room = std::min(room, decoder->readLimit - decoder->position);
        }
        const size_t size = size_t(std::min<uint64_t>(decoder->aheadSize, room));
        const bool direct = bytes >= size;
        // Made whole at once: only the reads grow, not the buffer (one allocation a decoder).
        if (!direct && ahead.size() < kReadAheadBytes) {
            ahead.resize(kReadAheadBytes);
        }
        uint8_t *into = direct ? static_cast<uint8_t *>(buffer) : ahead.data();
        const size_t want = direct ? bytes : size;
        int error = 0;
        ssize_t got = audiofile::readAt(decoder->fd, into, want, decoder->position, &error);
        if (error != 0) {
            decoder->failedErrno = error;
            decoder->failedAt = decoder->position + uint64_t(std::max<ssize_t>(got, 0));
        }
        // Bytes read after the file was rewritten may be anything: none of them is decoded (the
        // write's time is set before its bytes land, so the look after the read sees it).
        if (decoder->spans.rewritten()) {
            decoder->wasRewritten = true;
            decoder->aheadFilled = 0;
            return 0;
        }
        if (got < 0) {
            decoder->aheadFilled = 0;
            return -1;
        }
        decoder->spans.note(decoder->position, into, size_t(got));
        if (direct) {
            decoder->overlayTag(into, decoder->position, size_t(got));
            decoder->position += uint64_t(got);
            return long(got);
        }
        decoder->overlayTag(into, decoder->position, size_t(got));
        decoder->aheadStart = decoder->position;
        decoder->aheadFilled = size_t(got);
        bytes = std::min(bytes, size_t(got));
        if (bytes == 0) {
            return 0;
        }
    }
    std::memcpy(buffer, ahead.data() + (decoder->position - decoder->aheadStart), bytes);
    decoder->position += bytes;
    return long(bytes);
}

// libmpg123's offsets count from the first byte it sees.
off_t Mpg123Decoder::seekStream(void *self, off_t offset, int whence) {
    auto *decoder = static_cast<Mpg123Decoder *>(self);
    int64_t base = 0;
    switch (whence) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        base = int64_t(decoder->position - decoder->begin);
        break;
    case SEEK_END:
        base = int64_t(decoder->end - decoder->begin);
        break;
    default:
        return -1;
    }
    if (offset < -base) {
        return -1;
    }
    decoder->position = decoder->begin + uint64_t(base + offset);
    return off_t(decoder->position - decoder->begin);
}

bool Mpg123Decoder::openStream() {
    position = begin;
    aheadFilled = 0;
    readLimit = 0;
    otherRate = false;
    failedErrno = 0; // a start over reads again
    failedAt = 0;
    if (mpg123_open_handle(handle, this) != MPG123_OK) {
        return false;
    }
    // libmpg123 copies the index (the open has just cleared its own).
    if (startIndex && !startIndex->empty() &&
        mpg123_set_index(handle, const_cast<off_t *>(startIndex->data()), off_t(indexStep),
                         startIndex->size()) != MPG123_OK) {
        return false;
    }
    int encoding = 0;
    int outChannels = 0;
    if (mpg123_getformat(handle, &rate, &outChannels, &encoding) != MPG123_OK || rate <= 0 ||
        encoding != MPG123_ENC_SIGNED_16 || outChannels != 2) {
        return false;
    }
    mpg123_frameinfo info{};
    if (mpg123_info(handle, &info) != MPG123_OK || info.layer != 3) {
        return false;
    }
    channelCount = info.mode == MPG123_M_MONO ? 1 : 2;
    samplesPerFrame = info.version == MPG123_1_0 ? 1152 : 576;
    return true;
}

// libmpg123's own count of the stream's MPEG frames, from a scan of their headers (which resyncs
// across damage as the decode does); null when it cannot be had.
std::optional<uint32_t> Mpg123Decoder::scannedFrames() {
    if (!createHandle() || !openStream() || mpg123_scan(handle) != MPG123_OK) {
        return std::nullopt;
    }
    const off_t frames = mpg123_framelength(handle);
    if (frames < 0 || uint64_t(frames) > UINT32_MAX) {
        return std::nullopt;
    }
    return uint32_t(frames);
}

// The frames a whole decode of the stream gives; -1 when it does not open.
int64_t Mpg123Decoder::decodedLength() {
    if (!openStream()) {
        return -1;
    }
    int16_t scratch[2 * 4096];
    int64_t frames = 0;
    for (;;) {
        size_t got = read(scratch, 4096);
        frames += int64_t(got);
        if (got < 4096) {
            break;
        }
    }
    return frames;
}

bool Mpg123Decoder::start(bool scan) {
    if (!openStream()) {
        return false;
    }
    if (lengthFrom == Length::Decoded || lengthFrom == Length::Walked) {
        return true; // the length was counted once, before
    }
    // A scan counts every frame, so the length is exact also without a LAME/Info tag.
    long accurate = 0;
    if (!scan) {
        return true; // the length is known: it is the stream's own, counted before
    }
    if (lengthFrom != Length::FromTag ||
        mpg123_getstate(handle, MPG123_ACCURATE, &accurate, nullptr) != MPG123_OK ||
        accurate == 0) {
        if (mpg123_scan(handle) != MPG123_OK) {
            return false;
        }
    }
    off_t frames = mpg123_length(handle);
    if (frames < 0) {
        return false;
    }
    length = frames;
    return true;
}

bool Mpg123Decoder::rewind() {
    const int64_t before = length;
    return createHandle() && start() && length == before;
}

std::unique_ptr<Mpg123Decoder> Mpg123Decoder::openAnother() const {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        return nullptr;
    }
    std::unique_ptr<Mpg123Decoder> decoder(new Mpg123Decoder);
    decoder->fd = own;
    decoder->spans = spans;
    decoder->spans.moveTo(own);
    decoder->lengthFrom = lengthFrom;
    decoder->begin = begin;
    decoder->end = end;
    decoder->tagFrames = tagFrames;
    decoder->tagFramesAt = tagFramesAt;
    decoder->length = length; // kept as it is by start() when it was decoded or not scanned
    decoder->startIndex = startIndex;
    decoder->indexStep = indexStep;
    decoder->kept = kept;
    // The frames' count is this decoder's: a scan of another (reading the whole stream) would
    // find it again.
    if (!decoder->createHandle() || !decoder->start(lengthFrom != Length::Scanned) ||
        decoder->length != length) {
        return nullptr;
    }
    return decoder;
}

bool Mpg123Decoder::seekToFrame(int64_t frame, long preFrames) {
    return frame >= 0 && mpg123_param(handle, MPG123_PREFRAMES, preFrames, 0.0) == MPG123_OK &&
           mpg123_seek(handle, off_t(frame), SEEK_SET) == off_t(frame);
}

void Mpg123Decoder::readUpTo(int64_t frame, long moreFrames) {
    readLimit = 0;
    if (!startIndex || indexStep <= 0 || frame < 0 || samplesPerFrame <= 0) {
        return;
    }
    const int64_t after = frame / samplesPerFrame + 1 + moreFrames;
    const size_t entry = size_t((after + indexStep - 1) / indexStep);
    if (entry < startIndex->size()) {
        readLimit = begin + uint64_t((*startIndex)[entry]);
    }
}

Mpg123Decoder::~Mpg123Decoder() {
    if (handle != nullptr) {
        mpg123_close(handle);
        mpg123_delete(handle);
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

size_t Mpg123Decoder::read(int16_t *out, size_t frames) {
    auto *bytes = reinterpret_cast<unsigned char *>(out);
    const size_t wanted = frames * 4;
    size_t got = 0;
    int idle = 0;
    while (got < wanted) {
        size_t done = 0;
        int status = mpg123_read(handle, bytes + got, wanted - got, &done);
        if (!otherRate) {
            got += done;
        }
        if (status == MPG123_NEW_FORMAT) {
            // Frames of another stream that the walk took for junk: not at this stream's rate,
            // so not played.
            long now = 0;
            int outChannels = 0;
            int encoding = 0;
            otherRate =
                mpg123_getformat(handle, &now, &outChannels, &encoding) != MPG123_OK || now != rate;
        }
        if (status == MPG123_DONE || (status != MPG123_OK && status != MPG123_NEW_FORMAT)) {
            break;
        }
        idle = done == 0 ? idle + 1 : 0;
        if (idle >= kMaxIdleReads) {
            break;
        }
    }
    // Whole frames only; a stray odd byte count cannot happen with 16-bit stereo output.
    return got / 4;
}
