// The thread start over std::thread: a bounded lock-free queue that any thread (the render
// thread among them) fills, and one launcher thread that empties it and creates the threads. Each
// request wakes the launcher at once through its hand-over (platform/foundation/Handover.h); it
// sleeps while nothing is asked. Threads that cannot be had are said once in the log: the launcher
// runs the work itself, or, with no launcher thread, the next thread that is not real-time to ask
// or to wait runs what waits.
#include "platform/foundation/Thread.h"

#include "platform/foundation/Handover.h"
#include "platform/foundation/Log.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include <pthread.h>

namespace {
using threaddetail::Request;

// A bounded multi-producer queue in the manner of Dmitry Vyukov's: each slot's sequence number
// says whether it is free for the position a producer claimed or holds a request to take.
constexpr size_t kQueueCapacity = 64;

struct Slot {
    std::atomic<size_t> sequence;
    Request request;
};

class Launcher {
  public:
    Launcher() {
        for (size_t i = 0; i < kQueueCapacity; i++)
            slots[i].sequence.store(i, std::memory_order_relaxed);
        std::string failure;
        if (!TwHandoverOpen(&wake)) {
            failure = std::strerror(errno);
        } else {
            try {
                thread = std::thread([this] { run(); });
                hasThread.store(true);
            } catch (const std::system_error &error) {
                failure = error.what();
            } catch (const std::bad_alloc &) {
                failure = "out of memory";
            }
        }
        if (!failure.empty())
            Log("Could not start the thread launcher (%@): what the render thread asks for waits "
                "until another thread asks for a thread or waits for them",
                failure);
    }

    // At exit: stop the launcher once the queue is empty, then give the threads it started a
    // little time to end, so that none runs on while the process's statics go away.
    ~Launcher() {
        if (thread.joinable()) {
            stopping.store(true);
            TwHandoverSignal(&wake);
            thread.join();
        } else {
            // Nobody is left to run what waits: it goes.
            std::lock_guard<std::mutex> guard(consumeLock);
            for (Request request; pop(request);) {
                request.target.reset();
                finished();
            }
        }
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
        if (hasThread.load(std::memory_order_relaxed))
            TwHandoverSignal(&wake);
        else if (!LogOnRealtimeThread())
            consumeHere();
        return true;
    }

    // Runs every request waiting now, then waits for every request to have run.
    void waitForDetached() {
        if (!hasThread.load())
            consumeHere();
        for (int count; (count = pending.load(std::memory_order_acquire)) != 0;)
            pending.wait(count, std::memory_order_acquire);
    }

  private:
    // Without a launcher thread: the calling thread takes the requests, one thread at a time.
    void consumeHere() {
        std::lock_guard<std::mutex> guard(consumeLock);
        for (Request request; pop(request);)
            launch(std::move(request));
    }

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
        pthread_setname_np(pthread_self(), "tw-launcher");
        for (;;) {
            const uint64_t ticket = TwHandoverTicket(&wake);
            for (Request request; pop(request);)
                launch(std::move(request));
            if (stopping.load())
                break;
            TwHandoverSleep(&wake, ticket);
        }
        for (Request request; pop(request);)
            launch(std::move(request));
    }

    void launch(Request &&request) {
        std::unique_ptr<Request> owned;
        std::string failure = "out of memory";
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
        } catch (const std::system_error &error) {
            failure = error.what();
        } catch (const std::bad_alloc &) {
        }
        // No new thread (or no memory for one) to be had: the work still has to be done.
        if (!refusalLogged.exchange(true))
            Log("Could not start a thread (%@): the thread launcher runs the work itself", failure);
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
    std::atomic<bool> refusalLogged{false};
    std::atomic<bool> hasThread{false};
    std::atomic<bool> stopping{false};
    // How a request reaches the launcher thread.
    TwHandover wake;
    // Without a launcher thread, the one thread at a time that takes the requests.
    std::mutex consumeLock;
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
