// MirrorRing with a producer thread and a consumer thread: the producer appends blocks of uneven
// sizes, the consumer pulls 2 bytes at a time, and every byte of a known sequence is checked.
// Runs on two test threads (under ThreadSanitizer too).
#include "Classes/MirrorRing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kTotal = uint64_t(1) << 30; // bytes through the ring
constexpr uint64_t kPeriod = 65521;            // the sequence repeats after a prime number of bytes
constexpr int32_t kRingLength = 16 * 4096;     // small, so that it wraps often

uint8_t sequenceByte(uint64_t position) {
    uint64_t x = position % kPeriod;
    return uint8_t(x * 131 + (x >> 7));
}
// The same for an index already below kPeriod.
uint8_t sequenceByteInPeriod(uint64_t x) {
    return uint8_t(x * 131 + (x >> 7));
}

// The consumer is the slow side; a producer that kept asking would only slow it down further.
void waitForTheConsumer() {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

TEST(MirrorRingStress, EveryByteArrivesInOrderOverOneGibibyte) {
    MirrorRing ring{};
    ASSERT_TRUE(MirrorRingInit(&ring, kRingLength));
    ASSERT_EQ(ring.length, kRingLength);

    // The sequence laid out long enough for any block to be one copy from any starting point.
    std::vector<uint8_t> source(kPeriod + size_t(kRingLength) + 1);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = sequenceByte(i);

    std::thread producer([&] {
        uint64_t sent = 0, state = 12345;
        while (sent < kTotal) {
            state = state * 6364136223846793005u + 1442695040888963407u;
            // Uneven sizes, odd and even, now and then more than the ring can ever take at once.
            int32_t block = int32_t((state >> 33) % (kRingLength + 1000)) + 1;
            block = int32_t(std::min<uint64_t>(uint64_t(block), kTotal - sent));
            const uint8_t *from = source.data() + sent % kPeriod;
            if ((state >> 20) & 1) {
                // All or nothing; a refused block is offered again, smaller, later.
                if (MirrorRingProduceBytes(&ring, from, block))
                    sent += uint64_t(block);
                else
                    waitForTheConsumer();
            } else {
                int32_t space;
                auto *head = static_cast<uint8_t *>(MirrorRingHead(&ring, &space));
                if (!head) {
                    waitForTheConsumer();
                    continue;
                }
                int32_t amount = std::min(space, block);
                std::copy(from, from + amount, head);
                MirrorRingProduce(&ring, amount);
                sent += uint64_t(amount);
            }
        }
    });

    // The check computes each expected byte rather than reading it, and reads the pair as one
    // 16-bit sample, as the sample pull does; that keeps the run short under ThreadSanitizer.
    uint64_t received = 0, wrong = 0, firstWrong = 0;
    uint64_t expected = 0; // index into the sequence, kept modulo the period
    while (received < kTotal) {
        int32_t available;
        auto *tail = static_cast<const uint16_t *>(MirrorRingTail(&ring, &available));
        if (available < 2)
            continue;
        // The tail moves 2 bytes at a time from 0, so it stays aligned for a 16-bit load.
        const uint16_t sample = *tail;
        MirrorRingConsume(&ring, 2);
        const uint8_t pair[2] = {uint8_t(sample), uint8_t(sample >> 8)}; // little-endian
        for (uint8_t byte : pair) {
            if (byte != sequenceByteInPeriod(expected) && wrong++ == 0)
                firstWrong = received;
            if (++expected == kPeriod)
                expected = 0;
            ++received;
        }
    }
    producer.join();

    EXPECT_EQ(wrong, 0u) << "first wrong byte at " << firstWrong;
    EXPECT_EQ(ring.fillCount.load(), 0);
    EXPECT_EQ(ring.head, ring.tail);
    EXPECT_EQ(uint64_t(ring.head), kTotal % uint64_t(kRingLength));
    MirrorRingRelease(&ring);
}

} // namespace
