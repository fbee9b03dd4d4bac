// The main run loop over GLib's default main context. RunLoopRun, RunLoopRunFor: main thread;
// RunLoopPerformOnMain, RunLoopAddTimer, RunLoopStop: any thread but the render thread.
#include "platform/RunLoop.h"

#include <glib.h>

#include <atomic>

namespace {
// Non-null only while RunLoopRun is running its loop. A stop that finds null does nothing and is
// not remembered for a later run.
std::atomic<GMainLoop *> runningLoop{nullptr};

gboolean performOnce(gpointer data) {
    auto *work = static_cast<std::function<void()> *>(data);
    (*work)();
    return G_SOURCE_REMOVE;
}

gboolean performTimer(gpointer data) {
    auto *work = static_cast<std::function<bool()> *>(data);
    // True keeps the timer going. False removes the source, which then frees the work through
    // deleteWork.
    return (*work)() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

template <class F> void deleteWork(gpointer data) {
    delete static_cast<F *>(data);
}
} // namespace

void RunLoopPerformOnMain(std::function<void()> work) {
    // The source owns the heap copy of the work and frees it after the one call. Default priority,
    // not idle priority, keeps the work from waiting behind redraws and other busy sources.
    g_idle_add_full(G_PRIORITY_DEFAULT, performOnce, new std::function<void()>(std::move(work)),
                    deleteWork<std::function<void()>>);
}

void RunLoopAddTimer(unsigned intervalMs, std::function<bool()> work) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, intervalMs, performTimer,
                       new std::function<bool()>(std::move(work)),
                       deleteWork<std::function<bool()>>);
}

void RunLoopRun() {
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    runningLoop.store(loop);
    g_main_loop_run(loop);
    runningLoop.store(nullptr);
    g_main_loop_unref(loop);
}

void RunLoopStop() {
    if (GMainLoop *loop = runningLoop.load())
        g_main_loop_quit(loop);
}

void RunLoopRunFor(unsigned milliseconds) {
    // Microseconds: 250 ms gives 250000. Widening before multiplying keeps a long wait from
    // overflowing 32 bits.
    gint64 end = g_get_monotonic_time() + gint64(milliseconds) * 1000;
    while (g_get_monotonic_time() < end) {
        // The iteration does not block, so when nothing was dispatched a 1 ms sleep keeps the loop
        // from spinning.
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    }
}
