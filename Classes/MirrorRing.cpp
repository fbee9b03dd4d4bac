// MirrorRing's set-up and release over the virtual-memory service. Main thread (before the
// producer and the consumer start, after they stop); a ring made ahead, on a thread of its own.
#include "Classes/MirrorRing.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/foundation/VirtualMemory.h"

namespace {

constexpr int kAttempts = 4;

// This source file's name without its directories, as the reports give it.
constexpr const char *sourceName() {
    std::string_view path = __FILE__;
    size_t slash = path.find_last_of('/');
    return &__FILE__[slash == std::string_view::npos ? 0 : slash + 1];
}

// Whether the failures are said: not by a ring made ahead, whose failure leaves MirrorRingInit
// to make its own and say why it cannot.
thread_local bool quiet = false;

void report(int line, const char *operation, int status) {
    if (!quiet)
        printf("%s:%d: %s: %s\n", sourceName(), line, operation, VMErrorString(status));
}

void say(const char *text) {
    if (!quiet)
        puts(text);
}

bool makeRing(MirrorRing *buffer, int32_t length);

// A ring made ahead. Waiting -> Making -> Made is its thread's; Waiting -> Taken is
// MirrorRingInit's, when the thread has not begun: the thread then makes nothing.
enum Phase : int { Waiting, Making, Made, Taken };
struct Ahead {
    int32_t length = 0;
    std::atomic<int> phase{Waiting};
    MirrorRing ring{};
    bool made = false;
};

// The ring made ahead not taken yet. Never destroyed: its thread may still run as the process
// exits.
struct Pending {
    std::mutex lock;
    std::shared_ptr<Ahead> ahead;
};
Pending &pending() {
    static auto *slot = new Pending;
    return *slot;
}

constinit std::atomic<bool> holdForTesting{false};
constinit std::atomic<bool> lastTookAhead{false};

void makeAhead(const std::shared_ptr<Ahead> &ahead) {
    while (holdForTesting.load())
        holdForTesting.wait(true);
    int expected = Waiting;
    if (!ahead->phase.compare_exchange_strong(expected, Making))
        return;
    quiet = true;
    // Beside the launch, which it should hold up as little as it can.
    VMSetUpBesideOtherWorkOnThisThread(true);
    ahead->made = makeRing(&ahead->ring, ahead->length);
    VMSetUpBesideOtherWorkOnThisThread(false);
    quiet = false;
    ahead->phase.store(Made, std::memory_order_release);
    ahead->phase.notify_all();
}

// The ring made ahead of this length, taken into buffer; false when there is none to take.
bool takeAhead(MirrorRing *buffer, int32_t length) {
    std::shared_ptr<Ahead> ahead;
    {
        std::lock_guard<std::mutex> guard(pending().lock);
        if (!pending().ahead || pending().ahead->length != length)
            return false;
        ahead = std::move(pending().ahead);
    }
    int phase = Waiting;
    if (ahead->phase.compare_exchange_strong(phase, Taken))
        return false; // not begun: the caller makes its own, at once
    while ((phase = ahead->phase.load(std::memory_order_acquire)) != Made)
        ahead->phase.wait(phase);
    if (!ahead->made)
        return false;
    buffer->buffer = ahead->ring.buffer;
    buffer->length = ahead->ring.length;
    buffer->fillCount.store(0);
    buffer->tail = 0;
    buffer->head = 0;
    return true;
}

} // namespace

void MirrorRingPrepareAhead(int32_t length) {
    auto ahead = std::make_shared<Ahead>();
    ahead->length = length;
    {
        std::lock_guard<std::mutex> guard(pending().lock);
        if (pending().ahead)
            return;
        pending().ahead = ahead;
    }
    try {
        std::thread(makeAhead, ahead).detach();
    } catch (const std::system_error &) {
        // No thread: MirrorRingInit finds the ring not begun and makes its own.
    }
}

void MirrorRingHoldAheadForTesting(bool hold) {
    holdForTesting.store(hold);
    holdForTesting.notify_all();
}

void MirrorRingWaitUntilAheadBegunForTesting() {
    std::shared_ptr<Ahead> ahead;
    {
        std::lock_guard<std::mutex> guard(pending().lock);
        ahead = pending().ahead;
    }
    if (ahead)
        ahead->phase.wait(Waiting);
}

bool MirrorRingLastInitTookAheadForTesting() {
    return lastTookAhead.load();
}

bool MirrorRingInit(MirrorRing *buffer, int32_t length) {
    const bool took = takeAhead(buffer, length);
    lastTookAhead.store(took);
    return took || makeRing(buffer, length);
}

namespace {
bool makeRing(MirrorRing *buffer, int32_t length) {
    const int64_t pageSize = VMPageSize();
    const int64_t rounded = (int64_t(length) + pageSize - 1) & ~(pageSize - 1);
    // The two views together must stay addressable by 32-bit offsets.
    if (length <= 0 || 2 * rounded > INT32_MAX) {
        report(__LINE__, "Buffer allocation", EINVAL);
        return false;
    }

    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const bool last = attempt == kAttempts;
        buffer->length = int32_t(rounded);
        const size_t size = size_t(rounded);

        void *base = nullptr;
        if (int status = VMAllocate(&base, 2 * size); status != 0) {
            if (last) {
                report(__LINE__, "Buffer allocation", status);
                return false;
            }
            continue;
        }
        void *upper = static_cast<char *>(base) + size;

        if (int status = VMDeallocate(upper, size); status != 0) {
            VMDeallocate(base, size);
            // The upper half is still held too: give it back as well, or it would leak.
            VMDeallocate(upper, size);
            if (last) {
                report(__LINE__, "Buffer deallocation", status);
                return false;
            }
            continue;
        }

        void *mirror = upper;
        if (int status = VMRemap(&mirror, size, base); status != 0) {
            VMDeallocate(base, size);
            if (last) {
                report(__LINE__, "Remap buffer memory", status);
                return false;
            }
            continue;
        }

        if (mirror != upper) {
            VMDeallocate(mirror, size);
            VMDeallocate(base, size);
            if (last) {
                say("Couldn't map buffer memory to end of buffer");
                return false;
            }
            continue;
        }

        buffer->buffer = base;
        buffer->fillCount.store(0);
        buffer->tail = 0;
        buffer->head = 0;
        return true;
    }
    return false;
}
} // namespace

void MirrorRingRelease(MirrorRing *buffer) {
    if (!buffer->buffer)
        return;
    VMDeallocate(buffer->buffer, 2 * size_t(buffer->length));
    buffer->buffer = nullptr;
    buffer->length = 0;
    buffer->tail = 0;
    buffer->head = 0;
    buffer->fillCount.store(0);
}
