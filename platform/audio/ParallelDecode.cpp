// The first long read of an MP3 decoded across cores (see ParallelDecode.h). The reader's thread
// runs the calls; the parts decode on threads started and joined inside decodeFromStart.
#include "platform/audio/ParallelDecode.h"

#include <fcntl.h>
#include <mpg123.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// MPEG frames decoded and dropped before each part: the bit reservoir reaches back at most
// 511 bytes (five frames at the lowest bit rates), the filter banks one frame.
constexpr long kPreFrames = 16;
// Frames each part decodes past its end, to be matched against the next part's start.
constexpr size_t kCheckFrames = 16 * 1152;
constexpr unsigned kMaxParts = 8;
constinit std::atomic<unsigned> partsForTesting{0};
constinit std::atomic<unsigned long> parallelReads{0};

// One decoder's view of the file: its own offset, read with pread.
struct Source {
    int fd;
    off_t offset;
};

ssize_t readSource(void *handle, void *buffer, size_t bytes) {
    auto *source = static_cast<Source *>(handle);
    ssize_t got;
    do {
        got = ::pread(source->fd, buffer, bytes, source->offset);
    } while (got < 0 && errno == EINTR);
    if (got > 0)
        source->offset += got;
    return got;
}

off_t seekSource(void *handle, off_t offset, int whence) {
    auto *source = static_cast<Source *>(handle);
    off_t base = 0;
    if (whence == SEEK_CUR) {
        base = source->offset;
    } else if (whence == SEEK_END) {
        struct stat file {};
        if (::fstat(source->fd, &file) != 0)
            return -1;
        base = file.st_size;
    }
    if (base + offset < 0)
        return -1;
    source->offset = base + offset;
    return source->offset;
}

void closeSource(void *handle) {
    delete static_cast<Source *>(handle);
}

// Decodes up to frames frames; fewer only at the stream's end or on damage.
size_t decodeFrames(mpg123_handle *mh, int16_t *out, size_t frames) {
    auto *bytes = reinterpret_cast<unsigned char *>(out);
    const size_t wanted = frames * 4;
    size_t got = 0;
    int idle = 0;
    while (got < wanted && idle < 64) {
        size_t done = 0;
        int status = mpg123_read(mh, bytes + got, wanted - got, &done);
        got += done;
        if (status == MPG123_DONE || (status != MPG123_OK && status != MPG123_NEW_FORMAT))
            break;
        idle = done == 0 ? idle + 1 : 0;
    }
    return got / 4;
}

unsigned partsFor(size_t frames) {
    unsigned parts = partsForTesting.load();
    if (parts == 0)
        parts = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxParts);
    return unsigned(std::min<size_t>(parts, frames / kCheckFrames));
}

} // namespace

void ParallelMpegStream::setPartsForTesting(unsigned parts) {
    partsForTesting.store(parts);
}

unsigned long ParallelMpegStream::parallelReadsForTesting() {
    return parallelReads.load();
}

std::unique_ptr<ParallelMpegStream> ParallelMpegStream::open(int fd, int64_t lengthFrames,
                                                             bool tagCoversFile) {
    if (fd < 0)
        return nullptr;
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return nullptr;
    std::unique_ptr<ParallelMpegStream> stream(new ParallelMpegStream);
    stream->fd = own;
    stream->length = lengthFrames;
    stream->trustTag = tagCoversFile;
    return stream;
}

ParallelMpegStream::~ParallelMpegStream() {
    reset();
    if (fd >= 0)
        ::close(fd);
}

void ParallelMpegStream::reset() {
    if (continuing != nullptr)
        mpg123_delete(continuing); // closes the stream, and its source with it
    continuing = nullptr;
}

// A decoder set up as the reader's own is (16-bit stereo at the stream's rate, gapless), on a
// source of its own at the file's start. Null when libmpg123 cannot open the stream.
mpg123_handle *ParallelMpegStream::newDecoder(bool seeks) const {
    int error = MPG123_OK;
    mpg123_handle *mh = mpg123_new(nullptr, &error);
    if (mh == nullptr)
        return nullptr;
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0.0);
    if (seeks)
        mpg123_param(mh, MPG123_PREFRAMES, kPreFrames, 0.0);
    mpg123_format_none(mh);
    const long *rates = nullptr;
    size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (size_t i = 0; i < rateCount; ++i)
        mpg123_format(mh, rates[i], MPG123_STEREO, MPG123_ENC_SIGNED_16);
    auto *source = new Source{fd, 0};
    if (mpg123_replace_reader_handle(mh, readSource, seekSource, closeSource) != MPG123_OK) {
        delete source;
        mpg123_delete(mh);
        return nullptr;
    }
    struct stat file {};
    if (::fstat(fd, &file) != 0 || mpg123_open_handle(mh, source) != MPG123_OK ||
        mpg123_set_filesize(mh, file.st_size) != MPG123_OK) {
        mpg123_delete(mh);
        return nullptr;
    }
    long rate = 0;
    int channels = 0, encoding = 0;
    long accurate = 0;
    if (mpg123_getformat(mh, &rate, &channels, &encoding) != MPG123_OK ||
        ((!trustTag || mpg123_getstate(mh, MPG123_ACCURATE, &accurate, nullptr) != MPG123_OK ||
          accurate == 0) &&
         mpg123_scan(mh) != MPG123_OK)) {
        mpg123_delete(mh);
        return nullptr;
    }
    return mh;
}

bool ParallelMpegStream::decodeFromStart(int16_t *out, size_t frames) {
    reset();
    const unsigned parts = partsFor(frames);
    if (frames < kMinFrames || int64_t(frames) > length || parts < 2)
        return false;

    struct Part {
        size_t begin = 0, end = 0;
        mpg123_handle *decoder = nullptr;
        std::vector<int16_t> past; // the frames after the part's end, as this decoder gives them
        bool decoded = false;
    };
    std::vector<Part> work(parts);
    for (unsigned i = 0; i < parts; ++i) {
        work[i].begin = frames * i / parts;
        work[i].end = frames * (i + 1) / parts;
    }
    auto decodePart = [&](Part &part, bool last) {
        part.decoder = newDecoder(part.begin > 0);
        if (part.decoder == nullptr)
            return;
        if (part.begin > 0 &&
            mpg123_seek(part.decoder, off_t(part.begin), SEEK_SET) != off_t(part.begin))
            return;
        const size_t count = part.end - part.begin;
        if (decodeFrames(part.decoder, out + 2 * part.begin, count) != count)
            return;
        if (!last) {
            part.past.resize(2 * kCheckFrames);
            if (decodeFrames(part.decoder, part.past.data(), kCheckFrames) != kCheckFrames)
                return;
        }
        part.decoded = true;
    };

    // The first part runs here; the others on threads of their own, or here when none can be had.
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < parts; ++i) {
        try {
            threads.emplace_back(decodePart, std::ref(work[i]), i + 1 == parts);
        } catch (const std::system_error &) {
            decodePart(work[i], i + 1 == parts);
        }
    }
    decodePart(work[0], parts == 1);
    for (std::thread &thread : threads)
        thread.join();

    bool whole = true;
    for (unsigned i = 0; i < parts && whole; ++i) {
        whole = work[i].decoded;
        if (whole && i + 1 < parts)
            whole =
                std::memcmp(work[i].past.data(), out + 2 * work[i].end,
                            4 * std::min(kCheckFrames, work[i + 1].end - work[i + 1].begin)) == 0;
    }
    for (unsigned i = 0; i + 1 < parts; ++i)
        if (work[i].decoder != nullptr)
            mpg123_delete(work[i].decoder);
    mpg123_handle *last = work[parts - 1].decoder;
    if (!whole) {
        if (last != nullptr)
            mpg123_delete(last);
        return false;
    }
    continuing = last;
    parallelReads.fetch_add(1);
    return true;
}

size_t ParallelMpegStream::read(int16_t *out, size_t frames) {
    return continuing != nullptr ? decodeFrames(continuing, out, frames) : 0;
}
