// MP3 decoding over libmpg123 (see Mpg123Decoder.h). Runs on the thread that holds the reader.
#include "platform/audio/Mpg123Decoder.h"

#include <mpg123.h>
#include <mutex>
#include <unistd.h>

namespace {
void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
}

// How many reads in a row may deliver nothing before a stream counts as ended.
constexpr int kMaxIdleReads = 64;
} // namespace

std::unique_ptr<Mpg123Decoder> Mpg123Decoder::open(int fd, bool tagCoversFile) {
    initLibrary();
    std::unique_ptr<Mpg123Decoder> decoder(new Mpg123Decoder);
    decoder->fd = fd;
    decoder->trustTag = tagCoversFile;
    int error = MPG123_OK;
    mpg123_handle *mh = mpg123_new(nullptr, &error);
    if (mh == nullptr) {
        return nullptr;
    }
    decoder->handle = mh;
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0.0);
    // Only 16-bit stereo at the stream's own rate: libmpg123 duplicates mono itself.
    mpg123_format_none(mh);
    const long *rates = nullptr;
    size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (size_t i = 0; i < rateCount; ++i) {
        mpg123_format(mh, rates[i], MPG123_STEREO, MPG123_ENC_SIGNED_16);
    }
    if (!decoder->start()) {
        return nullptr;
    }
    return decoder;
}

bool Mpg123Decoder::start() {
    if (::lseek(fd, 0, SEEK_SET) != 0 || mpg123_open_fd(handle, fd) != MPG123_OK) {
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
    // A full scan counts every frame, so the length is exact also without a LAME/Info tag (or
    // with one that promises more than the file holds). With a sound tag it only costs time.
    long accurate = 0;
    if (!trustTag || mpg123_getstate(handle, MPG123_ACCURATE, &accurate, nullptr) != MPG123_OK ||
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
    mpg123_close(handle);
    return start() && length == before;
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
        got += done;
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
