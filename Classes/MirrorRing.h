// MirrorRing: a lock-free single-producer, single-consumer byte ring whose memory is mapped twice,
// back to back, so that the free space and the unread bytes are each one contiguous run.
//
// Contract: one producer thread (MirrorRingHead, MirrorRingProduce, MirrorRingProduceBytes) and
// one consumer thread (MirrorRingTail, MirrorRingConsume) at a time; anything else is invalid.
// MirrorRingInit and MirrorRingRelease are set-up and teardown: not real-time, not thread-safe,
// run before the producer and consumer start or after both have stopped (the main thread here).
// The five inline operations take no lock, allocate nothing and make no system call; the only
// synchronising step is the full-barrier add on fillCount. They may only be applied to a ring
// whose set-up has succeeded, except MirrorRingTail, which reports no bytes on a zero-filled
// record; amounts are 0 or more and never above the availableBytes given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/foundation/Atomic.h"

// The ring record. Zero-filled (MirrorRing ring{}) it is "not set up". Each side's field sits on
// its own cache line, so that the producer's and the consumer's writes do not share one.
struct MirrorRing {
    void *buffer;   // first view; the mirror view follows at buffer + length. Null until set up.
    int32_t length; // capacity in bytes, a whole number of pages
    alignas(64) int32_t tail;                   // next byte to read; written by the consumer only
    alignas(64) int32_t head;                   // next byte to write; written by the producer only
    alignas(64) std::atomic<int32_t> fillCount; // written and not yet consumed; both sides
};
static_assert(offsetof(MirrorRing, buffer) < offsetof(MirrorRing, length) &&
                  offsetof(MirrorRing, length) < offsetof(MirrorRing, tail) &&
                  offsetof(MirrorRing, tail) < offsetof(MirrorRing, head) &&
                  offsetof(MirrorRing, head) < offsetof(MirrorRing, fillCount),
              "the record keeps its fields in order");
static_assert(offsetof(MirrorRing, head) - offsetof(MirrorRing, tail) >= 64 &&
                  offsetof(MirrorRing, fillCount) - offsetof(MirrorRing, head) >= 64,
              "tail, head and fillCount sit on separate cache lines");
static_assert(std::atomic<int32_t>::is_always_lock_free);

// Sets the ring up with at least length bytes (rounded up to whole pages): an empty ring at a
// fresh mapping. Makes up to four attempts; when the fourth fails, prints its report to standard
// output and returns false. A length of 0 or less, or one whose doubled size does not fit in 32
// bits, fails at once with the allocation report and leaves the record and the memory untouched.
// A ring prepared ahead of this length (MirrorRingPrepareAhead) is taken as it is. Main thread.
bool MirrorRingInit(MirrorRing *buffer, int32_t length);

// Starts making a ring of length bytes on a thread of its own, for the next MirrorRingInit of that
// length: made, it takes the ring; being made, it waits for it; not begun (the thread is slow to
// start, or could not be made), it makes its own at once and the thread, when it runs, makes
// none. A ring made ahead says nothing of a failure: MirrorRingInit then makes its own. One at a
// time: a call while a ring is not taken does nothing. Any thread but the render thread.
void MirrorRingPrepareAhead(int32_t length);
// For tests: while held, a ring's thread waits before it begins; the wait for it to begin; and
// whether the last MirrorRingInit took a ring made ahead.
void MirrorRingHoldAheadForTesting(bool hold);
void MirrorRingWaitUntilAheadBegunForTesting();
bool MirrorRingLastInitTookAheadForTesting();

// Gives the ring's memory back and zero-fills the record (not set up again). Nothing happens to a
// ring that is not set up. Main thread, once producer and consumer have stopped.
void MirrorRingRelease(MirrorRing *buffer);

// Advances an offset by amount (0 <= offset < length, 0 <= amount <= length) and wraps it: the
// remainder of the division by length, without a division.
inline int32_t MirrorRingAdvance(int32_t offset, int32_t amount, int32_t length) {
    int32_t next = offset + amount;
    return next >= length ? next - length : next;
}

// Producer. The free space: its size in *availableBytes (always set) and where it starts, or null
// when the ring is full. fillCount is read once; acquire pairs with the consumer's full-barrier
// decrement, so the bytes it has finished reading may be overwritten.
inline void *MirrorRingHead(MirrorRing *buffer, int32_t *availableBytes) {
    *availableBytes = buffer->length - buffer->fillCount.load(std::memory_order_acquire);
    if (*availableBytes == 0)
        return nullptr;
    return static_cast<char *>(buffer->buffer) + buffer->head;
}

// Producer. Marks amount bytes written at the head: head first, then the fill count rises.
inline void MirrorRingProduce(MirrorRing *buffer, int32_t amount) {
    buffer->head = MirrorRingAdvance(buffer->head, amount, buffer->length);
    OSAtomicAdd32Barrier(amount, &buffer->fillCount);
}

// Producer. Appends len bytes in one copy (it may run on into the mirror view), all or nothing:
// false, with nothing copied and nothing changed, when they do not fit.
inline bool MirrorRingProduceBytes(MirrorRing *buffer, const void *src, int32_t len) {
    int32_t space;
    void *ptr = MirrorRingHead(buffer, &space);
    if (space < len)
        return false;
    if (len > 0)
        memcpy(ptr, src, size_t(len));
    MirrorRingProduce(buffer, len);
    return true;
}

// Consumer. The unread bytes: how many in *availableBytes (always set) and where they start, or
// null when the ring is empty (or not set up: zero-filled, it reads as empty). fillCount is read
// once; acquire pairs with the producer's full-barrier increment, so the bytes copied before it are
// visible.
inline void *MirrorRingTail(MirrorRing *buffer, int32_t *availableBytes) {
    int32_t fill = buffer->fillCount.load(std::memory_order_acquire);
    *availableBytes = fill;
    // The start is worked out before the empty test, so that its loads go out alongside the fill
    // count's rather than after the test.
    char *start = static_cast<char *>(buffer->buffer) + buffer->tail;
    return fill == 0 ? nullptr : start;
}

// Consumer. Marks amount bytes read at the tail: tail first, then the fill count falls.
inline void MirrorRingConsume(MirrorRing *buffer, int32_t amount) {
    buffer->tail = MirrorRingAdvance(buffer->tail, amount, buffer->length);
    OSAtomicAdd32Barrier(-amount, &buffer->fillCount);
}
