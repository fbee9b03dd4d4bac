// The platform log: one message per call, written to standard error as its own line(s),
// with no level and no prefix. Any thread. Threads marked with LogMarkRealtimeThread (the render
// thread) take no lock and allocate nothing here; their one system call is the hand-over's wake
// of the writer (platform/foundation/Handover.h), made only when the writer sleeps.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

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

// Marks the calling thread as real-time: from now on, when the queue is full, its messages are
// dropped (and counted) rather than waited for.
void LogMarkRealtimeThread();
// Whether the calling thread has been marked real-time.
bool LogOnRealtimeThread();
// Waits until every message logged so far is written. Not for the render thread.
void LogFlush();

// Work done ahead on a thread of its own logs what it would have logged where its result is
// taken: while a capture is set on a thread, that thread's messages are kept in *lines (as
// formatted, each with its newline) instead of being written; null ends the capture. Not for the
// render thread.
void LogCaptureOnThisThread(std::vector<std::string> *lines);
// Logs captured messages, in their order, as if each were logged now.
void LogCaptured(const std::vector<std::string> &lines);
