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

// Hands the request to the launcher thread and wakes it (platform/foundation/Handover.h). Takes no
// lock and allocates nothing; its one system call, the hand-over's wake, comes only when the
// launcher sleeps. False when the launcher's queue is full (the request is then left as it was).
bool submit(Request &request);
} // namespace threaddetail

// Starts the launcher thread that creates the detached threads, if it is not running yet. Main
// thread (or any thread but the render thread): call it before the first thread start.
void ThreadPrepare();

// Runs (target->*selector)() once on a new detached thread and returns at once; the thread holds
// a reference to target until the call has returned. Any thread, the render thread included:
// the request goes to the launcher thread through a lock-free queue and wakes it at once, so the
// caller never waits for a thread to be created. Returns false (and starts nothing) when too
// many requests are waiting, which does not happen with one request at a time. Should the system
// refuse a new thread, the launcher runs the call itself; should there be no launcher thread, a
// request waits until a thread that is not real-time asks for one or calls ThreadWaitForDetached,
// which then run it. Each of these is said once in the log.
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

// Runs function(argument) once on a new detached thread, as detachNewThreadSelector does, for work
// that needs no object (the render thread's own id handed to a slow call). Any thread.
inline bool TwDetachCall(void (*function)(long), long argument) {
    static_assert(sizeof function + sizeof argument <= sizeof(threaddetail::Request::selector));
    threaddetail::Request request;
    std::memcpy(request.selector, &function, sizeof function);
    std::memcpy(request.selector + sizeof function, &argument, sizeof argument);
    request.run = [](const threaddetail::Request &r) {
        void (*f)(long);
        long a;
        std::memcpy(&f, r.selector, sizeof f);
        std::memcpy(&a, r.selector + sizeof f, sizeof a);
        f(a);
    };
    return threaddetail::submit(request);
}

// Waits until every thread started so far, and every request still waiting, has finished and
// let go of its target. Not for the render thread. Tests and the program's exit use it.
void ThreadWaitForDetached();
