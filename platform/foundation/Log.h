// The platform log: one message per call, written to standard error as its own line(s),
// with no level and no prefix. Any thread. Threads marked with LogMarkRealtimeThread (the render
// thread) take no lock, allocate nothing and make no system call here.
#pragma once

#include <optional>
#include <string>
#include <type_traits>

// printf-style, where "%@" takes an object's text as a const char * (null prints "(null)").
// A newline ends the message unless it already ends in one. A message longer than 4,096 bytes
// (its newline included) is cut there and ends in "[...]". Lines from all threads come out whole,
// in the order in which they were logged; what is logged before the program returns from main,
// calls exit, or dies of a SIGINT or SIGTERM left at its default action, is written out first.
// If the queue is full, a real-time thread's message is dropped and the number of lines lost
// is reported in one line, "(N log lines lost)"; other threads wait for room.
void LogFormat(const char *format, ...);

namespace logdetail {
inline const char *arg(const std::optional<std::string> &text) {
    return text ? text->c_str() : nullptr;
}
inline const char *arg(const std::string &text) {
    return text.c_str();
}
// Numbers, pointers and enumerations pass as they are.
template <class T>
concept Plain = std::is_arithmetic_v<T> || std::is_pointer_v<T> || std::is_enum_v<T>;
template <Plain T> T arg(T value) {
    return value;
}
} // namespace logdetail

// The log as the classes call it: strings and absent strings stand for "%@" directly.
template <class... Args> void Log(const char *format, const Args &...args) {
    LogFormat(format, logdetail::arg(args)...);
}

// Marks the calling thread as real-time: from now on its messages never wake the writer directly.
void LogMarkRealtimeThread();
// Whether the calling thread has been marked real-time.
bool LogOnRealtimeThread();
// Waits until every message logged so far is written. Not for the render thread.
void LogFlush();

// The watch: real-time threads never wake another thread, so while they may hand something over
// (a log line, a thread to start), the log writer looks for it on their behalf and runs the looks
// added here: every 250 ms for a second after RealtimeWatchArm or after a hand-over that came
// within two seconds of the one before, else once a second. It looks only while armed: for a
// minute after the last arming, after the last message of any thread and after the last hand-over
// it saw, but after RealtimeWatchSettle only until the next arming. A process whose real-time
// threads are quiet (stopped, paused, or past the song's end) then sleeps.
//
// Arms the watch. Any thread but a real-time one: the one that sets a real-time thread going
// calls it first.
void RealtimeWatchArm();
// The real-time threads have stopped (the output is paused): the watch looks for a quarter of a
// second more, for what they handed over last, and then sleeps until it is armed again. Any
// thread.
void RealtimeWatchSettle();
// Counts a hand-over by a real-time thread, which keeps the watch armed. Takes no lock, allocates
// nothing and makes no system call.
void RealtimeWatchNoteHandover();
// Adds a look that the watch runs on the writer thread at each of its looks (at most four).
// Returns false when the watch cannot run (no writer thread): the caller then looks by itself.
bool RealtimeWatchAddLook(void (*look)());
// Whether the watch looks now. Any thread.
bool RealtimeWatchArmed();
// For tests: how long the watch stays armed, in milliseconds (a minute unless set).
void RealtimeWatchSetSpanForTesting(int milliseconds);
