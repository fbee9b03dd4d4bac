// Benchmarks of the sample pull with the scripted readers: its cost per sample on the usual path
// against the ring's own 2-byte pull in the same run, the cost of the pull that starts a refill,
// and a whole song pulled with background refills. Benchmark thread, refill threads.
#include "Classes/MirrorRing.h"
#include "Classes/Reelstore.h"
#include "bench/QuietLog.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Thread.h"
#include "tests/ScriptedAudioFile.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int32_t kRingBytes = 8388608;
// Both pulls run over a ring that is topped up by 1 MB after every 1 MB pulled, so that it stays
// above the low-water mark and the song source keeps to its usual path.
constexpr int64_t kTopUpSamples = 524288;
constexpr int kSamplesPerIteration = 1024;

std::vector<uint8_t> &TopUpBlock() {
    static std::vector<uint8_t> block(kTopUpSamples * 2, 0x5A);
    return block;
}

void BM_RingPull(benchmark::State &state) {
    MirrorRing ring{};
    MirrorRingInit(&ring, kRingBytes);
    std::vector<uint8_t> full(kRingBytes, 0x5A);
    MirrorRingProduceBytes(&ring, full.data(), kRingBytes);
    int64_t sinceTopUp = 0;
    for (auto _ : state) {
        for (int i = 0; i < kSamplesPerIteration; i++) {
            int32_t availableBytes;
            void *tail = MirrorRingTail(&ring, &availableBytes);
            // The sample itself, loaded, as the song source's pull loads it.
            uint32_t sample =
                static_cast<uint32_t>(static_cast<int32_t>(*static_cast<int16_t *>(tail)));
            benchmark::DoNotOptimize(sample);
            MirrorRingConsume(&ring, 2);
        }
        if ((sinceTopUp += kSamplesPerIteration) == kTopUpSamples) {
            sinceTopUp = 0;
            MirrorRingProduceBytes(&ring, TopUpBlock().data(), kTopUpSamples * 2);
        }
    }
    state.SetItemsProcessed(state.iterations() * kSamplesPerIteration);
    MirrorRingRelease(&ring);
}

void BM_GetNextPacket(benchmark::State &state) {
    auto source = std::make_shared<Reelstore>();
    source->init();
    MirrorRingInit(&source->circularBuffer, kRingBytes);
    std::vector<uint8_t> full(kRingBytes, 0x5A);
    MirrorRingProduceBytes(&source->circularBuffer, full.data(), kRingBytes);
    source->packetCount = INT64_MAX / 4;
    source->indexToBuffer = kRingBytes;
    source->isReadyToRead = 1;
    source->isPlaying = 1;
    int64_t sinceTopUp = 0;
    for (auto _ : state) {
        for (int i = 0; i < kSamplesPerIteration; i++) {
            uint32_t sample = source->getNextPacket();
            benchmark::DoNotOptimize(sample);
        }
        if ((sinceTopUp += kSamplesPerIteration) == kTopUpSamples) {
            sinceTopUp = 0;
            MirrorRingProduceBytes(&source->circularBuffer, TopUpBlock().data(), kTopUpSamples * 2);
        }
    }
    state.SetItemsProcessed(state.iterations() * kSamplesPerIteration);
    if (source->isReadyToRead.load() != 1)
        state.SkipWithError("a refill started: the pull left its usual path");
}

// The pull that starts a refill: its log line and the hand-over to the thread launcher. Each
// trial is timed on its own; the refill is let finish before the next.
// The pull that starts a refill, and how long after it began the refill's thread is running (its
// read of the decoder, the first thing it does after its log line): the hand-over to the thread
// launcher, its wake and the thread's creation.
void BM_PullThatStartsARefill(benchmark::State &state) {
    scripted::Reset();
    scripted::Song song;
    song.lengthFrames = int64_t{1} << 40;
    song.packetCount = song.lengthFrames;
    static std::atomic<std::chrono::steady_clock::time_point> readAt;
    song.onRead = [](int) { readAt.store(std::chrono::steady_clock::now()); };
    scripted::Register("/bench/endless", song);
    auto source = std::make_shared<Reelstore>();
    source->init();
    QuietLog quiet;
    source->openExt("/bench/endless");
    source->play();
    LogMarkRealtimeThread();
    // As the render thread runs, where the process may: the launcher it wakes cannot preempt it.
    sched_param realtime{};
    realtime.sched_priority = 20;
    const bool fifo = pthread_setschedparam(pthread_self(), SCHED_FIFO, &realtime) == 0;

    std::vector<double> nanoseconds, startDelays;
    std::chrono::steady_clock::time_point lastStart{};
    auto noteStartDelay = [&] {
        ThreadWaitForDetached();
        if (lastStart != std::chrono::steady_clock::time_point{})
            startDelays.push_back(
                std::chrono::duration<double, std::micro>(readAt.load() - lastStart).count());
    };
    for (auto _ : state) {
        // Bring the fill below the mark with the gate open, outside the timing.
        state.PauseTiming();
        noteStartDelay();
        int32_t fill = source->circularBuffer.fillCount.load();
        if (fill >= Reelstore::kLowWaterMark)
            MirrorRingConsume(&source->circularBuffer, fill - Reelstore::kLowWaterMark + 2);
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(source->getNextPacket());
        auto end = std::chrono::steady_clock::now();
        nanoseconds.push_back(std::chrono::duration<double, std::nano>(end - start).count());
        lastStart = start;
    }
    noteStartDelay();
    if (scripted::TheRecord().decoderReads.load() != 1 + int64_t(state.iterations()))
        state.SkipWithError("a timed pull did not start a refill");
    std::sort(nanoseconds.begin(), nanoseconds.end());
    auto at = [&](double q) { return nanoseconds[size_t(q * double(nanoseconds.size() - 1))]; };
    state.counters["median_ns"] = at(0.5);
    state.counters["p99_ns"] = at(0.99);
    state.counters["max_ns"] = nanoseconds.back();
    if (fifo) {
        sched_param normal{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    }
    state.counters["sched_fifo"] = fifo;
    std::sort(startDelays.begin(), startDelays.end());
    state.counters["refill_start_median_us"] = startDelays[startDelays.size() / 2];
    state.counters["refill_start_p99_us"] =
        startDelays[size_t(0.99 * double(startDelays.size() - 1))];
}

// A whole song of 5 minutes through getNextPacket at full speed, refilled in the background by
// the scripted reader (decoding costs nothing here): the pull and refill machinery alone.
void BM_WholeSongScripted(benchmark::State &state) {
    constexpr int64_t kFrames = 5 * 60 * 44100;
    scripted::Reset();
    scripted::Song song;
    song.lengthFrames = kFrames;
    song.packetCount = kFrames;
    scripted::Register("/bench/song", song);
    QuietLog quiet;
    for (auto _ : state) {
        state.PauseTiming();
        auto source = std::make_shared<Reelstore>();
        source->init();
        source->openExt("/bench/song");
        source->play();
        state.ResumeTiming();
        // The pulls are timed, not the waits for a refill the ring ran out before (the thread
        // launcher takes its time to start one): those pause the clock.
        while (source->isPlaying.load(std::memory_order_relaxed) != 0) {
            const uint64_t underruns = source->underrunFrames.load(std::memory_order_relaxed);
            for (int i = 0; i < kSamplesPerIteration; i++) {
                uint32_t sample = source->getNextPacket();
                benchmark::DoNotOptimize(sample);
            }
            if (source->underrunFrames.load(std::memory_order_relaxed) != underruns) {
                state.PauseTiming();
                ThreadWaitForDetached();
                state.ResumeTiming();
            }
        }
        state.PauseTiming();
        ThreadWaitForDetached();
        state.ResumeTiming();
    }
    state.counters["x_real_time"] = benchmark::Counter(
        double(kFrames) / 44100.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

double fastest(const std::vector<double> &times) {
    return *std::min_element(times.begin(), times.end());
}

// The two compared pulls: twelve repetitions each, interleaved (see main); the median and the
// fastest.
BENCHMARK(BM_RingPull)->Repetitions(12)->ComputeStatistics("min", fastest);
BENCHMARK(BM_GetNextPacket)->Repetitions(12)->ComputeStatistics("min", fastest);
BENCHMARK(BM_PullThatStartsARefill)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeSongScripted)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Prints the ratio of the two pulls beside the usual report, from the median and from the
// fastest repetition (so also with --benchmark_report_aggregates_only), or from the single run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.error_occurred || run.iterations <= 0)
                continue;
            const std::string statistic =
                run.run_type == Run::RT_Aggregate ? run.aggregate_name : "single run";
            if (run.run_type == Run::RT_Iteration && run.repetitions > 1)
                continue;
            nsPerSample[statistic][run.run_name.function_name] =
                run.GetAdjustedCPUTime() / kSamplesPerIteration;
            if (run.run_name.function_name == "BM_PullThatStartsARefill" &&
                (statistic == "median" || statistic == "single run"))
                refillStart = {run.counters.at("refill_start_median_us"),
                               run.counters.at("median_ns") / 1000};
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (auto &[statistic, times] : nsPerSample) {
            if (statistic != "median" && statistic != "min" && statistic != "single run")
                continue;
            auto ring = times.find("BM_RingPull");
            auto pull = times.find("BM_GetNextPacket");
            if (ring != times.end() && pull != times.end())
                std::printf("%s: per sample getNextPacket %.3f ns, ring pull %.3f ns, ratio %.3f "
                            "(target <= 1.2)\n",
                            statistic.c_str(), pull->second, ring->second,
                            pull->second / ring->second);
        }
        if (refillStart.first > 0)
            std::printf("refill start: its thread runs %.1f us after the pull's request (median "
                        "over the refills; target <= 1000), the pull that asks for it takes "
                        "%.1f us\n",
                        refillStart.first, refillStart.second);
    }

  private:
    std::map<std::string, std::map<std::string, double>> nsPerSample;
    std::pair<double, double> refillStart{0, 0}; // microseconds: the thread's start, the pull
};

} // namespace

int main(int argc, char **argv) {
    // The compared pulls run side by side: their repetitions interleaved, so that a busy moment of
    // the machine falls on both alike.
    std::vector<char *> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
