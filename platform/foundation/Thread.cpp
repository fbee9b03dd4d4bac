// The thread start over std::thread: a bounded lock-free queue that any thread (the render
// thread among them) fills, and one launcher thread that empties it and creates the threads.
// The launcher looks at the queue every 20 ms on its own, so that handing a request over needs no
// system call: waking it would let it (and the thread it creates) take the caller's processor at
// once, which on the render thread costs far more than a refill that starts a little later.
#include "platform/foundation/Thread.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

namespace {
using threaddetail::Request;

// A bounded multi-producer queue in the manner of Dmitry Vyukov's: each slot's sequence number
// says whether it is free for the position a producer claimed or holds a request to take.
constexpr size_t kQueueCapacity = 64;
constexpr auto kLookInterval = std::chrono::milliseconds(20);

struct Slot {
    std::atomic<size_t> sequence;
    Request request;
};

class Launcher {
  public:
    Launcher() {
        for (size_t i = 0; i < kQueueCapacity; i++)
            slots[i].sequence.store(i, std::memory_order_relaxed);
        thread = std::thread([this] { run(); });
    }

    // At exit: stop the launcher once the queue is empty, then give the threads it started a
    // little time to end, so that none runs on while the process's statics go away.
    ~Launcher() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        kick.notify_one();
        thread.join();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pending.load(std::memory_order_acquire) != 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    bool submit(Request &request) {
        size_t position = enqueuePosition.load(std::memory_order_relaxed);
        Slot *slot;
        for (;;) {
            slot = &slots[position % kQueueCapacity];
            size_t sequence = slot->sequence.load(std::memory_order_acquire);
            auto difference = static_cast<intptr_t>(sequence) - static_cast<intptr_t>(position);
            if (difference == 0) {
                if (enqueuePosition.compare_exchange_weak(position, position + 1,
                                                          std::memory_order_relaxed))
                    break;
            } else if (difference < 0) {
                return false;
            } else {
                position = enqueuePosition.load(std::memory_order_relaxed);
            }
        }
        pending.fetch_add(1, std::memory_order_relaxed);
        slot->request = std::move(request);
        slot->sequence.store(position + 1, std::memory_order_release);
        return true;
    }

    // Has the launcher look at once, then waits for every request to have run.
    void waitForDetached() {
        {
            std::lock_guard<std::mutex> guard(lock);
            kicked = true;
        }
        kick.notify_one();
        for (int count; (count = pending.load(std::memory_order_acquire)) != 0;)
            pending.wait(count, std::memory_order_acquire);
    }

  private:
    bool pop(Request &request) {
        Slot &slot = slots[dequeuePosition % kQueueCapacity];
        if (slot.sequence.load(std::memory_order_acquire) != dequeuePosition + 1)
            return false;
        request = std::move(slot.request);
        slot.sequence.store(dequeuePosition + kQueueCapacity, std::memory_order_release);
        dequeuePosition++;
        return true;
    }

    void run() {
        for (;;) {
            for (Request request; pop(request);)
                launch(std::move(request));
            std::unique_lock<std::mutex> guard(lock);
            if (stopping)
                break;
            kick.wait_for(guard, kLookInterval, [this] { return kicked || stopping; });
            kicked = false;
        }
        for (Request request; pop(request);)
            launch(std::move(request));
    }

    void launch(Request &&request) {
        std::unique_ptr<Request> owned;
        try {
            owned = std::make_unique<Request>(std::move(request));
            Request *raw = owned.get();
            std::thread([this, raw] {
                std::unique_ptr<Request> own(raw);
                own->run(*own);
                own.reset();
                finished();
            }).detach();
            owned.release();
            return;
        } catch (const std::exception &) {
            // No new thread (or no memory for one) to be had: the work still has to be done.
        }
        Request &work = owned ? *owned : request;
        work.run(work);
        work.target.reset();
        finished();
    }

    void finished() {
        pending.fetch_sub(1, std::memory_order_acq_rel);
        pending.notify_all();
    }

    std::array<Slot, kQueueCapacity> slots;
    alignas(64) std::atomic<size_t> enqueuePosition{0};
    alignas(64) size_t dequeuePosition = 0;
    alignas(64) std::atomic<int> pending{0};
    // The launcher's sleep between looks, cut short by waitForDetached and at exit. Never touched
    // by the threads that submit.
    std::mutex lock;
    std::condition_variable kick;
    bool kicked = false;
    bool stopping = false;
    std::thread thread;
};

Launcher &launcher() {
    static Launcher instance;
    return instance;
}
} // namespace

bool threaddetail::submit(Request &request) {
    return launcher().submit(request);
}

void ThreadPrepare() {
    launcher();
}

void ThreadWaitForDetached() {
    launcher().waitForDetached();
}
