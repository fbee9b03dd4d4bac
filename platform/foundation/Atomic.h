// The atomic 32-bit add with a full barrier that the ring's fill count changes by. Any thread.
#pragma once

#include <atomic>
#include <cstdint>

// Adds amount to value, sequentially consistent; returns the new value.
inline int32_t OSAtomicAdd32Barrier(int32_t amount, std::atomic<int32_t> *value) {
    return value->fetch_add(amount, std::memory_order_seq_cst) + amount;
}
