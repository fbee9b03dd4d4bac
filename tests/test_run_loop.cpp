// Tests of the main run loop: stops from other threads, and another driver of the main context
// run as the main loop. Main thread, and a stopping thread.
#include "platform/foundation/RunLoop.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <thread>

TEST(RunLoop, StopQuitsTheRunningLoopFromAnotherThread) {
    std::thread stopper;
    int ran = 0;
    RunLoopPerformOnMain([&] {
        ++ran;
        stopper = std::thread([] { RunLoopStop(); });
    });
    RunLoopRun();
    stopper.join();
    EXPECT_EQ(ran, 1);
}

TEST(RunLoop, StopQuitsWhicheverDriverRuns) {
    // A driver of its own (as the window system's application loop is) over the same context.
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    bool stopped = false;
    RunLoopPerformOnMain([] { RunLoopStop(); });
    RunLoopRunWith([loop] { g_main_loop_run(loop); },
                   [&] {
                       stopped = true;
                       g_main_loop_quit(loop);
                   });
    g_main_loop_unref(loop);
    EXPECT_TRUE(stopped);

    // Once the driver has returned, a stop reaches nothing, and the next loop runs normally.
    RunLoopStop();
    int timers = 0;
    RunLoopAddTimer(1, [&] {
        if (++timers == 3)
            RunLoopStop();
        return timers < 3;
    });
    RunLoopRun();
    EXPECT_EQ(timers, 3);
}
