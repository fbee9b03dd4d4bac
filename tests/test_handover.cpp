// Tests of the real-time hand-over: no signal is ever missed whatever the order of the receiver's
// sleep and the signal, a sleeping receiver is woken by the signal alone, and a signal never
// blocks, even on an eventfd whose count is full. Test threads.
#include "platform/foundation/Handover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// Producers each add work and signal; the receiver sleeps with no time limit whenever it has
// seen all there was. Should one signal be missed, the receiver sleeps for ever and the test's
// time limit ends it.
TEST(Handover, EveryHandOverIsSeenBySleepsWithNoTimeLimit) {
    TwHandover handover;
    ASSERT_TRUE(TwHandoverOpen(&handover));
    constexpr int kProducers = 4, kEach = 20000;
    std::atomic<int> work{0};
    std::thread receiver([&] {
        int seen = 0;
        while (seen < kProducers * kEach) {
            const uint64_t ticket = TwHandoverTicket(&handover);
            if (const int now = work.load(std::memory_order_relaxed); now != seen) {
                seen = now;
                continue;
            }
            TwHandoverSleep(&handover, ticket);
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                work.fetch_add(1, std::memory_order_relaxed);
                TwHandoverSignal(&handover);
                if (i % 1000 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    for (auto &producer : producers)
        producer.join();
    receiver.join();
    TwHandoverClose(&handover);
}

// The wake is a write to a non-blocking eventfd: with its count at the most it can hold, the write
// fails at once instead of waiting for a read (a blocking eventfd would hold the signal here for
// ever), and a receiver then finds the count and wakes.
TEST(Handover, ASignalNeverBlocksEvenOnAFullCount) {
    TwHandover handover;
    ASSERT_TRUE(TwHandoverOpen(&handover));
    const uint64_t most = UINT64_C(0xfffffffffffffffe);
    ASSERT_EQ(write(handover.fd.load(), &most, sizeof most), ssize_t(sizeof most));
    handover.state.store(1); // as a receiver leaves it while it sleeps
    errno = 0;
    TwHandoverSignal(&handover);
    EXPECT_EQ(errno, 0) << "the signal leaves errno as it was";
    handover.state.store(0);
    const uint64_t ticket = TwHandoverTicket(&handover);
    TwHandoverSleep(&handover, ticket); // returns: the count is there to read
    TwHandoverClose(&handover);
}

} // namespace
