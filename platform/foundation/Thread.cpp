// The thread start over std::thread: a bounded lock-free queue that any thread (the render
// thread among them) fills, and one launcher thread that empties it and creates the threads.
// Threads other than real-time ones wake the launcher themselves; a real-time thread only counts
// its request, and the log's watch, which looks while real-time threads may hand something over,
// wakes the launcher for it. Threads that cannot be had are said once in the log: the launcher
// runs the work itself, or the watch does the launcher's work, or the requests wait.
#include "platform/foundation/Thread.h"

#include "platform/foundation/Log.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
// How often the launcher looks by itself when there is no watch to wake it (no log writer).
constexpr auto kUnwatchedLookInterval = std::chrono::milliseconds(20);

struct Slot {
    std::atomic<size_t> sequence;
    Request request;
};

class Launcher;
// The launcher the watch looks at, and how many of its looks run now; the launcher's teardown
// waits for them to end.
constinit std::atomic<Launcher *> watchedLauncher{nullptr};
constinit std::atomic<int> watchLooksRunning{0};

void lookFromWatch();

class Launcher {
  public:
    Launcher() {
        for (size_t i = 0; i < kQueueCapacity; i++)
            slots[i].sequence.store(i, std::memory_order_relaxed);
        watched = RealtimeWatchAddLook(lookFromWatch);
        std::string failure;
        try {
            thread = std::thread([this] { run(); });
            hasThread.store(true);
        } catch (const std::system_error &error) {
            failure = error.what();
        } catch (const std::bad_alloc &) {
            failure = "out of memory";
        }
        watchedLauncher.store(this);
        if (failure.empty())
            return;
        if (watched)
            Log("Could not start the thread launcher (%@): the log writer starts the threads",
                failure);
        else
            Log("Could not start the thread launcher (%@): no refill can start, so the song "
                "ends early",
                failure);
    }

    // At exit: stop the launcher once the queue is empty, then give the threads it started a
    // little time to end, so that none runs on while the process's statics go away.
    ~Launcher() {
        watchedLauncher.store(nullptr);
        while (watchLooksRunning.load() != 0)
            std::this_thread::yield();
        if (thread.joinable()) {
            {
                std::lock_guard<std::mutex> guard(lock);
                stopping = true;
            }
            wakeup.notify_one();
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
        queued.fetch_add(1, std::memory_order_release);
        if (LogOnRealtimeThread())
            RealtimeWatchNoteHandover();
        else
            wake();
        return true;
    }

    // Runs every request waiting now, then waits for every request to have run.
    void waitForDetached() {
        wake();
        if (!hasThread.load() && !watched)
            consumeHere();
        for (int count; (count = pending.load(std::memory_order_acquire)) != 0;)
            pending.wait(count, std::memory_order_acquire);
    }

    // The watch's look, on the log writer's thread: has the launcher take what real-time threads
    // queued, or takes it itself when there is no launcher thread.
    void look() {
        if (queued.load(std::memory_order_acquire) == 0)
            return;
        if (hasThread.load())
            kick();
        else
            consumeHere();
    }

  private:
    // Wakes whoever takes the requests. Not for real-time threads.
    void wake() {
        if (hasThread.load())
            kick();
        else if (watched)
            RealtimeWatchArm();
        else
            consumeHere();
    }

    void kick() {
        {
            std::lock_guard<std::mutex> guard(lock);
            kicked = true;
        }
        wakeup.notify_one();
    }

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
        queued.fetch_sub(1, std::memory_order_relaxed);
        return true;
    }

    void run() {
        pthread_setname_np(pthread_self(), "tw-launcher");
        for (;;) {
            for (Request request; pop(request);)
                launch(std::move(request));
            std::unique_lock<std::mutex> guard(lock);
            if (stopping)
                break;
            auto ready = [this] { return kicked || stopping; };
            if (watched)
                wakeup.wait(guard, ready);
            else
                wakeup.wait_for(guard, kUnwatchedLookInterval, ready);
            kicked = false;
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
    std::atomic<int> queued{0};
    std::atomic<bool> refusalLogged{false};
    bool watched = false; // set before any other thread sees the launcher
    std::atomic<bool> hasThread{false};
    // The launcher's sleep, cut short by its wakes and at exit. Never touched by real-time threads.
    std::mutex lock;
    std::condition_variable wakeup;
    bool kicked = false;
    bool stopping = false;
    // Without a launcher thread, the one thread at a time that takes the requests.
    std::mutex consumeLock;
    std::thread thread;
};

void lookFromWatch() {
    watchLooksRunning.fetch_add(1);
    if (Launcher *launcher = watchedLauncher.load())
        launcher->look();
    watchLooksRunning.fetch_sub(1);
}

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
    RealtimeWatchArm();
}

void ThreadWaitForDetached() {
    launcher().waitForDetached();
}
