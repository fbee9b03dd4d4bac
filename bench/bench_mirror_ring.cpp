// MirrorRing's costs, each against its floor measured in the same run: appending 1 MiB blocks
// against memcpy into a warm buffer, one 2-byte pull against one bare sequentially consistent
// fetch_add, and for the record a 2-thread pipeline against boost's spsc_queue and JACK's ring.
// The ratios are printed after the benchmarks. Benchmark threads only.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <jack/ringbuffer.h>

#include "Classes/MirrorRing.h"

namespace {

constexpr int32_t kRingLength = 8388608; // the ring this system sets up
constexpr size_t kBlock = 1 << 20;       // the append size
constexpr int kPulls = 4096;             // 2-byte pulls per benchmark iteration
constexpr size_t kPipelineBytes = size_t(64) << 20;
constexpr size_t kPipelineBlock = 1 << 20; // the refill's block size

// Touches every page of both views, so that no append or read faults a page in.
void touchBothViews(MirrorRing *ring) {
    auto *bytes = static_cast<volatile char *>(ring->buffer);
    for (int64_t i = 0; i < 2 * int64_t(ring->length); i += 4096)
        bytes[i] = 0;
}

// ---- Appending 1 MiB blocks --------------------------------------------------------------

void MemcpyWarm1MiB(benchmark::State &state) {
    std::vector<char> source(kBlock, 's'), target(size_t(kRingLength), 0);
    size_t offset = 0;
    for (auto _ : state) {
        memcpy(target.data() + offset, source.data(), kBlock);
        benchmark::ClobberMemory();
        offset = (offset + kBlock) % target.size();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kBlock));
}
BENCHMARK(MemcpyWarm1MiB)->Repetitions(8);

void RingAppend1MiB(benchmark::State &state) {
    std::vector<char> source(kBlock, 's');
    MirrorRing ring{};
    MirrorRingInit(&ring, kRingLength);
    touchBothViews(&ring);
    // Start off the block grid, so that every eighth append runs on into the mirror view.
    MirrorRingProduce(&ring, 4096);
    MirrorRingConsume(&ring, 4096);
    for (auto _ : state) {
        if (!MirrorRingProduceBytes(&ring, source.data(), int32_t(kBlock)))
            state.SkipWithError("append refused");
        benchmark::ClobberMemory();
        MirrorRingConsume(&ring, int32_t(kBlock));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kBlock));
    MirrorRingRelease(&ring);
}
BENCHMARK(RingAppend1MiB)->Repetitions(8);

// ---- One 2-byte pull -------------------------------------------------------------------

void FetchAddFloor(benchmark::State &state) {
    std::atomic<int32_t> value{0};
    for (auto _ : state) {
        for (int i = 0; i < kPulls; ++i)
            value.fetch_add(-2, std::memory_order_seq_cst);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations() * kPulls);
}
BENCHMARK(FetchAddFloor)->Repetitions(8);

void RingPull2Bytes(benchmark::State &state) {
    MirrorRing ring{};
    MirrorRingInit(&ring, kRingLength);
    touchBothViews(&ring);
    MirrorRingProduce(&ring, ring.length);
    int32_t refill = 0;
    for (auto _ : state) {
        for (int i = 0; i < kPulls; ++i) {
            int32_t available;
            auto *tail = static_cast<const int16_t *>(MirrorRingTail(&ring, &available));
            int16_t sample = *tail;
            benchmark::DoNotOptimize(sample);
            MirrorRingConsume(&ring, 2);
        }
        // Gives the bytes back without copying: one add per kPulls pulls.
        MirrorRingProduce(&ring, 2 * kPulls);
        ++refill;
    }
    state.SetItemsProcessed(state.iterations() * kPulls);
    benchmark::DoNotOptimize(refill);
    MirrorRingRelease(&ring);
}
BENCHMARK(RingPull2Bytes)->Repetitions(8);

// ---- The pipeline: 1 MiB blocks in on one thread, 2 bytes out on another -------------------

template <class Append, class Pull>
void pipeline(benchmark::State &state, Append append, Pull pull) {
    std::vector<uint8_t> source(kPipelineBlock);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = uint8_t(i);
    uint64_t checksum = 0;
    for (auto _ : state) {
        std::thread producer([&] {
            for (size_t sent = 0; sent < kPipelineBytes;) {
                size_t done = append(source.data(), kPipelineBlock);
                if (done == 0)
                    std::this_thread::yield();
                sent += done;
            }
        });
        for (size_t received = 0; received < kPipelineBytes;) {
            uint8_t two[2];
            if (pull(two)) {
                checksum += two[0] + two[1];
                received += 2;
            }
        }
        producer.join();
    }
    benchmark::DoNotOptimize(checksum);
    state.SetBytesProcessed(int64_t(state.iterations() * kPipelineBytes));
}

void PipelineMirrorRing(benchmark::State &state) {
    MirrorRing ring{};
    MirrorRingInit(&ring, kRingLength);
    touchBothViews(&ring);
    pipeline(
        state,
        [&](const uint8_t *data, size_t size) -> size_t {
            return MirrorRingProduceBytes(&ring, data, int32_t(size)) ? size : 0;
        },
        [&](uint8_t *two) {
            int32_t available;
            auto *tail = static_cast<const uint8_t *>(MirrorRingTail(&ring, &available));
            if (available < 2)
                return false;
            memcpy(two, tail, 2);
            MirrorRingConsume(&ring, 2);
            return true;
        });
    MirrorRingRelease(&ring);
}
BENCHMARK(PipelineMirrorRing)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void PipelineBoostSpscQueue(benchmark::State &state) {
    boost::lockfree::spsc_queue<uint8_t> queue{size_t(kRingLength)};
    pipeline(
        state,
        [&](const uint8_t *data, size_t size) -> size_t {
            // All or nothing, as the ring's append.
            if (queue.write_available() < size)
                return 0;
            return queue.push(data, size);
        },
        [&](uint8_t *two) {
            if (queue.read_available() < 2)
                return false;
            return queue.pop(two, 2) == 2;
        });
}
BENCHMARK(PipelineBoostSpscQueue)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void PipelineJackRingbuffer(benchmark::State &state) {
    jack_ringbuffer_t *ring = jack_ringbuffer_create(size_t(kRingLength) + 1);
    jack_ringbuffer_mlock(ring);
    pipeline(
        state,
        [&](const uint8_t *data, size_t size) -> size_t {
            if (jack_ringbuffer_write_space(ring) < size)
                return 0;
            return jack_ringbuffer_write(ring, reinterpret_cast<const char *>(data), size);
        },
        [&](uint8_t *two) {
            if (jack_ringbuffer_read_space(ring) < 2)
                return false;
            return jack_ringbuffer_read(ring, reinterpret_cast<char *>(two), 2) == 2;
        });
    jack_ringbuffer_free(ring);
}
BENCHMARK(PipelineJackRingbuffer)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- What the set-up costs -------------------------------------------------------------

void SetUpAndRelease(benchmark::State &state) {
    for (auto _ : state) {
        MirrorRing ring{};
        MirrorRingInit(&ring, kRingLength);
        MirrorRingRelease(&ring);
    }
}
BENCHMARK(SetUpAndRelease)->Unit(benchmark::kMicrosecond);

void SetUpTouchBothViewsAndRelease(benchmark::State &state) {
    for (auto _ : state) {
        MirrorRing ring{};
        MirrorRingInit(&ring, kRingLength);
        touchBothViews(&ring);
        MirrorRingRelease(&ring);
    }
}
BENCHMARK(SetUpTouchBothViewsAndRelease)->Unit(benchmark::kMicrosecond);

// The first fill as the song source makes it: 8 MiB into a fresh ring, pages faulted on the way.
void SetUpFirstFillAndRelease(benchmark::State &state) {
    std::vector<char> source(size_t(kRingLength), 's');
    for (auto _ : state) {
        MirrorRing ring{};
        MirrorRingInit(&ring, kRingLength);
        MirrorRingProduceBytes(&ring, source.data(), kRingLength);
        MirrorRingRelease(&ring);
    }
}
BENCHMARK(SetUpFirstFillAndRelease)->Unit(benchmark::kMicrosecond);

// Collects each benchmark's time per iteration (the median of its repetitions, printed with
// --benchmark_report_aggregates_only too) for the ratios: real
// time for the pipelines, which run two threads, and the thread's own time for the rest, which is
// steadier on a busy machine.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.error_occurred)
                continue;
            std::string name = run.run_name.function_name;
            bool realTime = name.starts_with("Pipeline");
            double perIteration =
                (realTime ? run.real_accumulated_time : run.cpu_accumulated_time) /
                double(run.iterations);
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[name] = perIteration;
            else if (run.run_type == Run::RT_Iteration)
                seconds[name] = perIteration;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (auto &[name, value] : medians)
            seconds[name] = value;
    }

  private:
    std::map<std::string, double> medians;
};

void printRatio(const RatioReporter &r, const char *what, const char *a, const char *b,
                const char *target) {
    if (!r.seconds.count(a) || !r.seconds.count(b))
        return;
    printf("%-58s %6.3f   (%s)\n", what, r.seconds.at(a) / r.seconds.at(b), target);
}

} // namespace

int main(int argc, char **argv) {
    // Compared runs side by side: the repetitions of all benchmarks interleaved, so that a busy
    // moment of the machine falls on both of a pair alike.
    std::vector<char *> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nRatios measured in this run:\n");
    printRatio(reporter, "append 1 MiB throughput / memcpy 1 MiB (warm)", "MemcpyWarm1MiB",
               "RingAppend1MiB", "target >= 0.9");
    printRatio(reporter, "2-byte pull / bare seq_cst fetch_add", "RingPull2Bytes", "FetchAddFloor",
               "target <= 1.5");
    printRatio(reporter, "pipeline throughput: MirrorRing / boost spsc_queue",
               "PipelineBoostSpscQueue", "PipelineMirrorRing", "for the record");
    printRatio(reporter, "pipeline throughput: MirrorRing / JACK ringbuffer",
               "PipelineJackRingbuffer", "PipelineMirrorRing", "for the record");
    const auto &s = reporter.seconds;
    if (s.count("SetUpAndRelease") && s.count("SetUpTouchBothViewsAndRelease") &&
        s.count("SetUpFirstFillAndRelease"))
        printf("set-up and release of 8 MiB: %.0f us; with both views touched: %.1f ms; with the "
               "first 8 MiB fill: %.1f ms\n",
               s.at("SetUpAndRelease") * 1e6, s.at("SetUpTouchBothViewsAndRelease") * 1e3,
               s.at("SetUpFirstFillAndRelease") * 1e3);
    benchmark::Shutdown();
    return 0;
}
