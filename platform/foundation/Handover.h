// The real-time hand-over: one thread (the receiver) sleeps until other threads hand it work, and
// a hand-over wakes it at once with one non-blocking eventfd write. TwHandoverSignal: any thread,
// the render thread and signal handlers included; the rest: the receiver (and its owner's set-up
// and teardown, while nobody signals).
//
// The receiver takes a ticket, does all the work it can see, and sleeps on the ticket: should a
// signal have come since the ticket was taken, the sleep returns at once. So a hand-over is never
// missed, whatever the order of the two threads, and a signal costs one atomic add when the
// receiver is awake, and one write(2) besides when it sleeps.
#pragma once

#include <atomic>
#include <cstdint>

struct TwHandover {
    // Twice the signals so far, plus one while the receiver sleeps (or is about to).
    std::atomic<uint64_t> state{0};
    std::atomic<int> fd{-1};
};

// Makes the hand-over's eventfd; false when the system gives none (then nothing can sleep on it).
// Not thread-safe: before the receiver starts.
bool TwHandoverOpen(TwHandover *handover);
// Closes the eventfd. Not thread-safe: after the receiver has ended.
void TwHandoverClose(TwHandover *handover);

// Wakes the receiver if it sleeps. Publish the work first: the receiver sees every write made
// before the call. Takes no lock, allocates nothing, and makes at most one system call: a write of
// one to an eventfd opened non-blocking, which returns at once whatever the count (it cannot
// block; a full count, which takes 2^64 - 1 writes unread, fails with EAGAIN and the receiver is
// woken anyway). Async-signal-safe.
void TwHandoverSignal(TwHandover *handover);

// The receiver: a ticket to take before it looks for work.
uint64_t TwHandoverTicket(TwHandover *handover);
// The receiver: sleeps until a signal comes after the ticket was taken, or for timeoutMs
// milliseconds (-1: no limit). Returns at once when a signal came already.
void TwHandoverSleep(TwHandover *handover, uint64_t ticket, int timeoutMs = -1);
