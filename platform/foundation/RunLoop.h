// The main run loop: GLib's default main context, which the window (GTK) and the terminal
// screen both run on the main thread. Posting works from any thread except the render thread.
#pragma once

#include <functional>

// Runs work once on the main loop, after the current loop iteration.
void RunLoopPerformOnMain(std::function<void()> work);

// Polls work on the main loop every intervalMs milliseconds until it returns false.
void RunLoopAddTimer(unsigned intervalMs, std::function<bool()> work);
// The same every intervalSeconds seconds, for looks that need no precision: all such timers fire
// together, in one wake-up of the main loop at the same moment of each second (so the first call
// may come a quarter of a second early or three quarters late).
void RunLoopAddSecondsTimer(unsigned intervalSeconds, std::function<bool()> work);

// Runs the main loop until RunLoopStop is called (from any non-render thread).
void RunLoopRun();
void RunLoopStop();

// Runs another driver of the same main context as the main loop (the window system's
// application loop): run blocks until stop is called; RunLoopStop then calls stop on the main
// thread. Main thread.
void RunLoopRunWith(const std::function<void()> &run, std::function<void()> stop);

// Runs pending main-loop work for up to the given time, without blocking past it. For tests.
void RunLoopRunFor(unsigned milliseconds);
