// The first long read of an MP3 decoded across cores (see ParallelDecode.h). The reader's thread
// runs the calls; the parts decode on threads started and joined inside decodeFromStart.
#include "platform/audio/file/ParallelDecode.h"

#include "platform/audio/file/IdleProcessors.h"
#include "platform/audio/file/Mpg123Decoder.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <malloc.h>
#include <system_error>
#include <thread>
#include <vector>

namespace parallelmpeg {
namespace {

// MPEG frames decoded and dropped before each part: the bit reservoir reaches back at most
// 511 bytes (five frames at the lowest bit rates), the filter banks one frame.
constexpr long kPreFrames = 16;
// Frames each part decodes past its end, to be matched against the next part's start.
constexpr size_t kCheckFrames = 16 * 1152;
// Beyond about eight parts the decode takes no less time and more processor time (each part
// decodes its pre-frames and its check frames twice over).
constexpr unsigned kMaxParts = 8;
constinit std::atomic<unsigned> partsForTesting{0};
constinit std::atomic<unsigned long> parallelReads{0};
constinit thread_local unsigned partsLimit = 0;

// As many parts as processors are idle, two at least (even a busy machine gives the launch a
// second processor more often than not), kMaxParts at most, and no more than the calling
// thread's limit.
unsigned partsFor(size_t frames) {
    unsigned parts = partsForTesting.load();
    if (parts == 0) {
        parts = std::clamp(audiofile::idleProcessors(), 2u, kMaxParts);
        if (partsLimit >= 2) {
            parts = std::min(parts, partsLimit);
        }
    }
    return unsigned(std::min<size_t>(parts, frames / kCheckFrames));
}

// Lets the parts' decoders go (some 400 KiB each), and gives back to the system the memory that
// malloc then holds free, which would otherwise stay resident, unused, while the song plays.
template <typename Parts> void releaseParts(Parts &work) {
    work.clear();
    malloc_trim(0);
}

} // namespace

void limitPartsOnThisThread(unsigned parts) {
    partsLimit = parts;
}

void setPartsForTesting(unsigned parts) {
    partsForTesting.store(parts);
}

unsigned long parallelReadsForTesting() {
    return parallelReads.load();
}

std::unique_ptr<Mpg123Decoder> decodeFromStart(const Mpg123Decoder &reader, int16_t *out,
                                               size_t frames) {
    const unsigned parts = partsFor(frames);
    // A length found by decoding is of a stream whose tag lies (two songs in one file, a tag
    // edited or cut): such a stream is left to the reader's own decoder.
    if (frames < kMinFrames || int64_t(frames) > reader.lengthFrames() || parts < 2 ||
        reader.lengthSource() == Mpg123Decoder::Length::Decoded) {
        return nullptr;
    }

    struct Part {
        size_t begin = 0, end = 0;
        std::unique_ptr<Mpg123Decoder> decoder;
        std::vector<int16_t> past; // the frames after the part's end, as this decoder gives them
        bool decoded = false;
    };
    std::vector<Part> work(parts);
    for (unsigned i = 0; i < parts; ++i) {
        work[i].begin = frames * i / parts;
        work[i].end = frames * (i + 1) / parts;
    }
    // The parts' decoders and buffers are made here, before the threads start, so that they come
    // from this thread's malloc arena: a part's thread allocating them would make an arena of its
    // own, left resident (and unused) after it ends.
    for (unsigned i = 0; i < parts; ++i) {
        work[i].decoder = reader.openAnother();
        if (i + 1 < parts) {
            work[i].past.resize(2 * kCheckFrames);
        }
    }
    auto decodePart = [&](Part &part, bool last) {
        if (!part.decoder) {
            return;
        }
        if (part.begin > 0 && !part.decoder->seekToFrame(int64_t(part.begin), kPreFrames)) {
            return;
        }
        const size_t count = part.end - part.begin;
        part.decoder->readUpTo(int64_t(last ? part.end : part.end + kCheckFrames), 2);
        if (part.decoder->read(out + 2 * part.begin, count) != count) {
            return;
        }
        if (!last) {
            if (part.decoder->read(part.past.data(), kCheckFrames) != kCheckFrames) {
                return;
            }
        }
        part.decoded = true;
    };

    // The first part runs here; the others on threads of their own, or here when none can be had.
    // The threads decode once all have started: a thread starts slowly while others of the
    // process run (its stack's mapping stops them all for a moment).
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<unsigned> unstarted;
    for (unsigned i = 1; i < parts; ++i) {
        try {
            threads.emplace_back(
                [&](unsigned part) {
                    go.wait(false);
                    decodePart(work[part], part + 1 == parts);
                },
                i);
        } catch (const std::system_error &) {
            unstarted.push_back(i);
        }
    }
    go.store(true);
    go.notify_all();
    for (unsigned i : unstarted) {
        decodePart(work[i], i + 1 == parts);
    }
    decodePart(work[0], parts == 1);
    for (std::thread &thread : threads) {
        thread.join();
    }

    bool whole = true;
    for (unsigned i = 0; i < parts && whole; ++i) {
        whole = work[i].decoded;
        if (whole && i + 1 < parts) {
            whole =
                std::memcmp(work[i].past.data(), out + 2 * work[i].end,
                            4 * std::min(kCheckFrames, work[i + 1].end - work[i + 1].begin)) == 0;
        }
    }
    std::unique_ptr<Mpg123Decoder> last = whole ? std::move(work[parts - 1].decoder) : nullptr;
    releaseParts(work);
    if (last) {
        parallelReads.fetch_add(1);
    }
    return last;
}

} // namespace parallelmpeg
