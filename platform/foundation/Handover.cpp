// The real-time hand-over over an eventfd (see Handover.h). TwHandoverSignal: any thread; the
// rest: the receiver.
#include "platform/foundation/Handover.h"

#include <cerrno>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
constexpr uint64_t kSleeping = 1;
constexpr uint64_t kOneSignal = 2;
} // namespace

bool TwHandoverOpen(TwHandover *h) {
    if (h->fd.load(std::memory_order_relaxed) >= 0)
        return true;
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return false;
    h->fd.store(fd, std::memory_order_release);
    return true;
}

void TwHandoverClose(TwHandover *h) {
    const int fd = h->fd.exchange(-1);
    if (fd >= 0)
        close(fd);
}

void TwHandoverSignal(TwHandover *h) {
    // The add is the hand-over: its release publishes the work, and it tells whether the receiver
    // went to sleep before it (then only this write wakes it).
    if ((h->state.fetch_add(kOneSignal, std::memory_order_acq_rel) & kSleeping) == 0)
        return;
    const int fd = h->fd.load(std::memory_order_acquire);
    if (fd < 0)
        return;
    const uint64_t one = 1;
    const int savedErrno = errno;
    [[maybe_unused]] ssize_t ignored = write(fd, &one, sizeof one);
    errno = savedErrno;
}

uint64_t TwHandoverTicket(TwHandover *h) {
    return h->state.load(std::memory_order_acquire) & ~kSleeping;
}

void TwHandoverSleep(TwHandover *h, uint64_t ticket, int timeoutMs) {
    const int fd = h->fd.load(std::memory_order_acquire);
    if (fd < 0)
        return;
    // Only when nothing was signalled since the ticket: a signal after this sees the mark.
    uint64_t expected = ticket;
    if (!h->state.compare_exchange_strong(expected, ticket | kSleeping, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
        return;
    pollfd wait{fd, POLLIN, 0};
    int ready;
    do
        ready = poll(&wait, 1, timeoutMs);
    while (ready < 0 && errno == EINTR && timeoutMs < 0);
    // A wake written after a timeout stays in the count: the next sleep then returns at once,
    // which costs one look and misses nothing.
    if (ready > 0) {
        uint64_t count;
        [[maybe_unused]] ssize_t ignored = read(fd, &count, sizeof count);
    }
    h->state.fetch_and(~kSleeping, std::memory_order_acq_rel);
}
