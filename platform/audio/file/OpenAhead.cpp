// The decoding reader opened ahead (see OpenAhead.h). The work runs on a detached thread of its
// own; the open that takes it, and the reader's calls after, on the reader's thread.
#include "platform/audio/file/OpenAhead.h"

#include "platform/audio/file/ParallelDecode.h"
#include "platform/foundation/Log.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sys/mman.h>

namespace audiofile {
namespace {

// Where one work stands. Waiting -> Running -> Done is the worker's; Waiting -> Taken is the
// taker's, when the worker has not begun: the worker then does nothing.
enum Phase : int { Waiting, Running, Done, Taken };

// One work: written by the worker while Running, read by its taker once Done.
struct Work {
    std::string path;
    UInt32 frames = 0;
    std::atomic<int> phase{Waiting};
    OSStatus status = noErr;
    ExtAudioFileRef reader = nullptr;
    std::vector<std::string> openLines; // what the open logged
    int16_t *head = nullptr;            // the first frames, stereo, read from the start
    UInt32 headFrames = 0;              // of the `frames` that head has room for
    std::vector<std::string> readLines; // what their read logged
};

// The work not taken yet. Never destroyed: a worker may still run as the process exits.
struct Pending {
    std::mutex lock;
    std::shared_ptr<Work> work;
};
Pending &pending() {
    static auto *slot = new Pending;
    return *slot;
}

// The frames read ahead that a taken reader still holds, used only by that reader's thread;
// owner is read by every reader's calls, to tell whether they are theirs. Once handed to the
// reader's caller as its buffer (handedOver), the memory is the caller's: the reader no longer
// lets it go.
struct Held {
    int16_t *frames = nullptr;
    size_t room = 0; // bytes
    UInt32 count = 0;
    UInt32 given = 0;
    bool handedOver = false;
    std::vector<std::string> lines;
};
Held held;
constinit std::atomic<ExtAudioFileRef> heldOwner{nullptr};

// The parts the first read decodes in at most. The launch's main thread runs the toolkit's start
// meanwhile, and each processor kept busy slows it (docs/launch.md: eight parts cost it some
// 1.5 ms more than four); four parts still give the frames before the launch asks for them.
constexpr unsigned kAheadParts = 4;
// A long song's open walks all its frames first (some 7 ms for two hours of them): its decode
// begins late in the toolkit's start, and is what the launch then waits for. From this many first
// fills' length on, it decodes in up to eight parts (kMaxParts).
constexpr SInt64 kLongSongFirstFills = 32;
constexpr unsigned kLongSongAheadParts = 8;

// The parts for the first read of the song the reader opened.
unsigned aheadParts(ExtAudioFileRef reader, UInt32 frames) {
    SInt64 length = 0;
    UInt32 size = sizeof length;
    if (ExtAudioFileGetProperty(reader, kExtAudioFileProperty_FileLengthFrames, &size, &length) ==
            noErr &&
        length >= kLongSongFirstFills * SInt64{frames})
        return kLongSongAheadParts;
    return kAheadParts;
}

// A long copy into fresh memory (the first fill's buffer) spends most of its time in page faults,
// which processors take in parallel: 8 MiB take some 3.3 ms on one thread, 1 ms on four. The
// copy is cut into chunks claimed one at a time by the reader's thread and by up to kCopyHelpers
// threads started for it; the reader's thread claims whatever is left, so it never waits for a
// helper that has not begun, only for chunks under way.
constexpr size_t kCopyChunk = size_t{512} << 10;
constexpr size_t kParallelCopyMin = 4 * kCopyChunk;
constexpr int kCopyHelpers = 3;

struct Copy {
    char *to = nullptr;
    const char *from = nullptr;
    size_t bytes = 0;
    size_t chunks = 0;
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
};

void copyChunks(Copy &copy) {
    for (size_t chunk; (chunk = copy.next.fetch_add(1)) < copy.chunks;) {
        const size_t at = chunk * kCopyChunk;
        std::memcpy(copy.to + at, copy.from + at, std::min(kCopyChunk, copy.bytes - at));
        copy.done.fetch_add(1, std::memory_order_release);
        copy.done.notify_all();
    }
}

void copyAcross(void *to, const void *from, size_t bytes) {
    if (bytes < kParallelCopyMin) {
        std::memcpy(to, from, bytes);
        return;
    }
    auto copy = std::make_shared<Copy>();
    copy->to = static_cast<char *>(to);
    copy->from = static_cast<const char *>(from);
    copy->bytes = bytes;
    copy->chunks = (bytes + kCopyChunk - 1) / kCopyChunk;
    for (int helper = 0; helper < kCopyHelpers; ++helper) {
        try {
            std::thread([copy] { copyChunks(*copy); }).detach();
        } catch (const std::system_error &) {
            break;
        }
    }
    copyChunks(*copy);
    for (size_t done; (done = copy->done.load(std::memory_order_acquire)) < copy->chunks;)
        copy->done.wait(done);
}

// The memory the frames are read ahead into, in 2 MiB pages where the system gives them on request
// (transparent huge pages): 8 MiB are then faulted in four times on the decode's threads rather
// than 2048, and given back in a few pages rather than thousands when the song source keeps only
// its refill's part of them, on the main thread. Memory as std::malloc gives it.
void *allocateHead(size_t bytes) {
    constexpr size_t kHugePage = size_t{2} << 20;
    if (bytes >= kHugePage) {
        const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        if (void *memory = std::aligned_alloc(kHugePage, rounded)) {
            madvise(memory, rounded, MADV_HUGEPAGE);
            return memory;
        }
    }
    return std::malloc(bytes);
}

constinit std::atomic<bool> holdForTesting{false};
constinit std::atomic<bool> lastTookAhead{false};

// Lets go of the frames read ahead; returns the lines their read logged.
std::vector<std::string> releaseHeld() {
    heldOwner.store(nullptr, std::memory_order_relaxed);
    if (!held.handedOver)
        std::free(held.frames);
    held.frames = nullptr;
    held.room = 0;
    held.count = held.given = 0;
    held.handedOver = false;
    return std::exchange(held.lines, {});
}

void runWork(const std::shared_ptr<Work> &work) {
    while (holdForTesting.load())
        holdForTesting.wait(true);
    int expected = Waiting;
    if (!work->phase.compare_exchange_strong(expected, Running))
        return; // taken before it began
    parallelmpeg::limitPartsOnThisThread(kAheadParts);
    LogCaptureOnThisThread(&work->openLines);
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const uint8_t *>(work->path.data()),
        CFIndex(work->path.size()), false);
    work->status = openDecodingReader(url, &work->reader);
    CFRelease(url);
    if (work->status == noErr && work->frames > 0) {
        parallelmpeg::limitPartsOnThisThread(aheadParts(work->reader, work->frames));
        work->head = static_cast<int16_t *>(allocateHead(size_t{work->frames} * 4));
        if (work->head != nullptr) {
            LogCaptureOnThisThread(&work->readLines);
            AudioBufferList list{};
            list.mNumberBuffers = 1;
            list.mBuffers[0] = {2, work->frames * 4, work->head};
            UInt32 frames = work->frames;
            if (ExtAudioFileRead(work->reader, &frames, &list) == noErr)
                work->headFrames = std::min(frames, work->frames);
        }
    }
    LogCaptureOnThisThread(nullptr);
    work->phase.store(Done, std::memory_order_release);
    work->phase.notify_all();
}

} // namespace

std::optional<OSStatus> takeOpenedAhead(CFURLRef inURL, ExtAudioFileRef *out) {
    const char *path = CFURLGetFileSystemPath(inURL);
    lastTookAhead.store(false);
    std::shared_ptr<Work> work;
    {
        std::lock_guard<std::mutex> guard(pending().lock);
        if (path == nullptr || !pending().work || pending().work->path != path)
            return std::nullopt;
        work = std::move(pending().work);
    }
    int phase = Waiting;
    if (work->phase.compare_exchange_strong(phase, Taken))
        return std::nullopt; // not begun: the open does its own work, at once
    while ((phase = work->phase.load(std::memory_order_acquire)) != Done)
        work->phase.wait(phase);
    LogCaptured(work->openLines);
    *out = work->reader;
    if (work->reader != nullptr && work->head != nullptr && work->headFrames > 0) {
        releaseHeld();
        held.frames = std::exchange(work->head, nullptr);
        held.room = size_t{work->frames} * 4;
        held.count = work->headFrames;
        held.lines = std::move(work->readLines);
        heldOwner.store(work->reader, std::memory_order_relaxed);
    }
    std::free(work->head);
    lastTookAhead.store(true);
    return work->status;
}

bool holdsAhead(ExtAudioFileRef reader) {
    return reader != nullptr && heldOwner.load(std::memory_order_relaxed) == reader;
}

bool seekAhead(ExtAudioFileRef reader, SInt64 frameOffset) {
    if (!holdsAhead(reader))
        return false;
    if (frameOffset == 0 && held.given == 0)
        return true;
    // The reader stands after the frames read ahead and seeks from there; what their read logged
    // is logged again if the reader comes to it once more.
    releaseHeld();
    return false;
}

OSStatus readAhead(ExtAudioFileRef reader, UInt32 *ioNumberFrames, AudioBufferList *ioData) {
    const UInt32 room = ioData->mBuffers[0].mDataByteSize / 4;
    if (room == 0 && *ioNumberFrames > 0) {
        *ioNumberFrames = 0;
        return kAudioFileBadArgumentError; // no room for a frame: not to be taken for the end
    }
    const UInt32 wanted = std::min(*ioNumberFrames, room);
    const UInt32 given = std::min(wanted, held.count - held.given);
    auto *out = static_cast<int16_t *>(ioData->mBuffers[0].mData);
    // Into the memory they were read into (handed over as the caller's buffer) they are there.
    if (const int16_t *from = held.frames + 2 * size_t{held.given}; out != from)
        copyAcross(out, from, 4 * size_t{given});
    held.given += given;
    if (held.given == held.count)
        LogCaptured(releaseHeld());
    *ioNumberFrames = given;
    if (given == wanted)
        return noErr;
    // The rest from the reader itself, which stands where the frames read ahead end.
    AudioBufferList rest = *ioData;
    rest.mBuffers[0].mData = out + 2 * size_t{given};
    rest.mBuffers[0].mDataByteSize = 4 * (wanted - given);
    UInt32 more = wanted - given;
    const OSStatus status = ExtAudioFileRead(reader, &more, &rest);
    *ioNumberFrames = given + more;
    return status;
}

void *handOverAhead(ExtAudioFileRef reader, size_t bytes) {
    if (!holdsAhead(reader) || held.handedOver || held.given != 0 || bytes == 0 ||
        bytes > held.room)
        return nullptr;
    held.handedOver = true;
    return held.frames;
}

void disposeAhead(ExtAudioFileRef reader) {
    if (holdsAhead(reader))
        releaseHeld();
}

void holdAheadForTesting(bool hold) {
    holdForTesting.store(hold);
    holdForTesting.notify_all();
}

void waitUntilAheadBegunForTesting() {
    std::shared_ptr<Work> work;
    {
        std::lock_guard<std::mutex> guard(pending().lock);
        work = pending().work;
    }
    if (work)
        work->phase.wait(Waiting);
}

bool lastOpenTookAheadForTesting() {
    return lastTookAhead.load();
}

} // namespace audiofile

void ExtAudioFileOpenAhead(const char *path, UInt32 frames) {
    if (path == nullptr)
        return;
    auto work = std::make_shared<audiofile::Work>();
    work->path = path;
    work->frames = frames;
    {
        std::lock_guard<std::mutex> guard(audiofile::pending().lock);
        if (audiofile::pending().work)
            return;
        audiofile::pending().work = work;
    }
    try {
        std::thread(audiofile::runWork, work).detach();
    } catch (const std::system_error &) {
        // No thread: the open that takes the work finds it not begun and does it itself.
    }
}
