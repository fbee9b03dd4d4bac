// Real-time scheduling for the render thread: SCHED_FIFO set directly where the process may,
// else granted by RealtimeKit on the system bus (GDBus), within its RLIMIT_RTTIME rule.
// RealtimeTryDirect: the thread itself; RealtimeRequestForThread: a thread that may wait.
#pragma once

#include <sys/types.h>

// The priority asked for: low in the real-time range, below the sound server's own threads.
constexpr int kRenderThreadPriority = 20;

// Sets RLIMIT_RTTIME if it has no limit yet, so that a runaway real-time thread is stopped by
// the kernel (and so that RealtimeKit will grant). Main thread, before a render thread starts.
void RealtimeLimitCpuTime();

// Makes the calling thread SCHED_FIFO directly; false when the process may not. One system
// call; the calling thread's first callback only.
bool RealtimeTryDirect();

// Asks RealtimeKit to make the thread real-time. True when the thread runs real-time afterwards,
// whatever the answer said; else false with the reason in whyNot (RealtimeKit refused or is not
// there). Blocks on the system bus for up to a second. A thread that may wait (not the main loop).
bool RealtimeRequestForThread(pid_t tid, const char **whyNot);

// Says once in the log that the render thread runs at normal priority, and why. Any thread.
void RealtimeSayNormalPriority(const char *whyNot);
