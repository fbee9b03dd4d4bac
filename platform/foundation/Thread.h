// The platform's thread start: runs a member function once on a new detached thread, without the
// caller waiting. detachNewThreadSelector is safe on the render thread; the rest is for others.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>

namespace threaddetail {
// One request to the launcher: the member function to run, kept as raw bytes, the object that
// owns it (kept alive until the run has ended) and how to call the one with the other.
struct Request {
    void (*run)(const Request &request) = nullptr;
    alignas(std::max_align_t) unsigned char selector[2 * sizeof(void *)] = {};
    std::shared_ptr<void> target;
};

// Hands the request to the launcher thread. From a real-time thread (LogMarkRealtimeThread) it
// takes no lock, allocates nothing and makes no system call, and the log's watch wakes the
// launcher within a second (250 ms while it is busy); false when the launcher's queue is full
// (the request is then left as it was).
bool submit(Request &request);
} // namespace threaddetail

// Starts the launcher thread that creates the detached threads, if it is not running yet, and
// arms the log's watch (RealtimeWatchArm). Main thread (or any thread but the render thread):
// call it before the first thread start.
void ThreadPrepare();

// Runs (target->*selector)() once on a new detached thread and returns at once; the thread holds
// a reference to target until the call has returned. Any thread, the render thread included:
// the request goes to the launcher thread through a lock-free queue; a real-time caller makes
// no system call, and the launcher creates the thread within a second while the log's watch is
// armed, so the caller never waits for a thread to be created. Returns false (and starts
// nothing) when too many requests are waiting, which does not happen with one request at a time.
// Should the system refuse a new thread, the launcher runs the call itself; should there be no
// launcher thread, the log's writer does its work, and with neither the requests wait for
// ThreadWaitForDetached. Each of these is said once in the log.
template <class T> bool detachNewThreadSelector(void (T::*selector)(), std::shared_ptr<T> target) {
    using Selector = void (T::*)();
    static_assert(sizeof(Selector) <= sizeof(threaddetail::Request::selector));
    static_assert(std::is_trivially_copyable_v<Selector>);
    threaddetail::Request request;
    std::memcpy(request.selector, &selector, sizeof selector);
    request.run = [](const threaddetail::Request &r) {
        Selector s;
        std::memcpy(&s, r.selector, sizeof s);
        (static_cast<T *>(r.target.get())->*s)();
    };
    request.target = std::move(target);
    return threaddetail::submit(request);
}

// Waits until every thread started so far, and every request still waiting, has finished and
// let go of its target. Not for the render thread. Tests and the program's exit use it.
void ThreadWaitForDetached();
