// The main run loop over GLib's default main context, run either by a GMainLoop of its own or
// by the window system's application loop. RunLoopRun, RunLoopRunWith, RunLoopRunFor: main
// thread; RunLoopPerformOnMain, RunLoopAddTimer, RunLoopStop: any thread but the render thread.
#include "platform/foundation/RunLoop.h"

#include <glib.h>

#include <atomic>
#include <utility>

namespace {
// The stop of the loop that runs now; touched on the main thread only.
std::function<void()> *runningStop = nullptr;

// GLib hands the work to the main thread under a lock of its own, which ThreadSanitizer cannot
// see (GLib is not instrumented): each post releases this counter and each run acquires it, so
// that the work made on the posting thread is seen as made before it runs.
std::atomic<unsigned> posted{0};

gboolean performOnce(gpointer data) {
    posted.load(std::memory_order_acquire);
    auto *work = static_cast<std::function<void()> *>(data);
    (*work)();
    return G_SOURCE_REMOVE;
}

gboolean performTimer(gpointer data) {
    auto *work = static_cast<std::function<bool()> *>(data);
    return (*work)() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean stopRunning(gpointer) {
    if (runningStop)
        (*runningStop)();
    return G_SOURCE_REMOVE;
}

template <class F> void deleteWork(gpointer data) {
    delete static_cast<F *>(data);
}
} // namespace

void RunLoopPerformOnMain(std::function<void()> work) {
    auto *posting = new std::function<void()>(std::move(work));
    posted.fetch_add(1, std::memory_order_release);
    g_idle_add_full(G_PRIORITY_DEFAULT, performOnce, posting, deleteWork<std::function<void()>>);
}

void RunLoopAddTimer(unsigned intervalMs, std::function<bool()> work) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, intervalMs, performTimer,
                       new std::function<bool()>(std::move(work)),
                       deleteWork<std::function<bool()>>);
}

void RunLoopAddSecondsTimer(unsigned intervalSeconds, std::function<bool()> work) {
    g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, intervalSeconds, performTimer,
                               new std::function<bool()>(std::move(work)),
                               deleteWork<std::function<bool()>>);
}

void RunLoopRunWith(const std::function<void()> &run, std::function<void()> stop) {
    std::function<void()> *outer = runningStop;
    runningStop = &stop;
    run();
    runningStop = outer;
}

void RunLoopRun() {
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    RunLoopRunWith([loop] { g_main_loop_run(loop); }, [loop] { g_main_loop_quit(loop); });
    g_main_loop_unref(loop);
}

void RunLoopStop() {
    // On the main thread this stops at once; from another thread the main context runs it next.
    g_main_context_invoke(nullptr, stopRunning, nullptr);
}

void RunLoopRunFor(unsigned milliseconds) {
    gint64 end = g_get_monotonic_time() + gint64(milliseconds) * 1000;
    while (g_get_monotonic_time() < end) {
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    }
}
