// The render callback's cost for one 128-frame slice with a full ring, against the slice's
// real-time budget and against 256 bare ring pulls, measured side by side. Main thread.
#include "Classes/Soundloom.h"

#include "Classes/Reelstore.h"
#include "tests/test_soundloom_fixture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr UInt32 kSliceFrames = 128;
constexpr double kSliceBudgetNs = kSliceFrames / 44100.0 * 1e9; // 2.9 ms
// Slices between top-ups: 1,048,576 bytes, so the ring stays between 7 and 8 MB, above the mark.
constexpr int kSlicesPerTopUp = 2048;

struct Rig {
    std::string path = writeTestSong("tidewell-bench-song.wav", 2400000);
    std::shared_ptr<OpenSoundloom> engine = std::make_shared<OpenSoundloom>();
    std::vector<char> refill = std::vector<char>(kSlicesPerTopUp * kSliceFrames * 4);
    Reelstore *source = nullptr;

    Rig() {
        engine->setReelstore(openTestSong(path));
        engine->loadFile(path);
        source = engine->reelstore();
        engine->isPlaying = true;
        source->play();
        std::remove(path.c_str());
    }
    // Puts back what the slices took, so every slice sees a full ring and no refill starts.
    void topUp() {
        int32_t available = 0;
        MirrorRingHead(&source->circularBuffer, &available);
        const int32_t missing = available;
        MirrorRingProduceBytes(&source->circularBuffer, refill.data(), missing);
        source->packetIndex = 0;
    }
};

Rig &rig() {
    static Rig theRig;
    return theRig;
}

void BM_CallbackSlice(benchmark::State &state) {
    Rig &r = rig();
    r.topUp();
    std::vector<int16_t> buffer(2 * kSliceFrames);
    AudioBufferList list{1, {{2, kSliceFrames * 4, buffer.data()}}};
    AudioUnitRenderActionFlags flags = 0;
    AudioTimeStamp timeStamp{};
    int slices = 0;
    for (auto _ : state) {
        audioOutputCallback(r.engine.get(), &flags, &timeStamp, 0, kSliceFrames, &list);
        benchmark::DoNotOptimize(buffer.data());
        if (++slices == kSlicesPerTopUp) {
            state.PauseTiming();
            r.topUp();
            r.engine->packetsPlayed = 0;
            slices = 0;
            state.ResumeTiming();
        }
    }
}

void BM_BareRingPulls(benchmark::State &state) {
    Rig &r = rig();
    r.topUp();
    MirrorRing *ring = &r.source->circularBuffer;
    std::vector<int16_t> buffer(2 * kSliceFrames);
    int slices = 0;
    for (auto _ : state) {
        for (UInt32 j = 0; j < 2 * kSliceFrames; ++j) {
            int32_t available = 0;
            const void *tail = MirrorRingTail(ring, &available);
            buffer[j] = *static_cast<const int16_t *>(tail);
            MirrorRingConsume(ring, 2);
        }
        benchmark::DoNotOptimize(buffer.data());
        if (++slices == kSlicesPerTopUp) {
            state.PauseTiming();
            r.topUp();
            slices = 0;
            state.ResumeTiming();
        }
    }
}

double fastest(const std::vector<double> &times) {
    return *std::min_element(times.begin(), times.end());
}

// Twelve interleaved repetitions each; the median, and the fastest (the one least disturbed by the
// rest of a shared machine).
BENCHMARK(BM_CallbackSlice)
    ->Repetitions(12)
    ->ComputeStatistics("min", fastest)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BareRingPulls)
    ->Repetitions(12)
    ->ComputeStatistics("min", fastest)
    ->ReportAggregatesOnly(true);

// Keeps the median times to print the two ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs)
            if (run.aggregate_name == "median" || run.aggregate_name == "min")
                times[run.aggregate_name][run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::map<std::string, double>> times; // ns, by statistic and benchmark
};

} // namespace

int main(int argc, char **argv) {
    // The two are measured side by side: their repetitions interleaved, so that a busy moment of
    // the machine falls on both alike.
    std::vector<char *> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char *statistic : {"median", "min"}) {
        const double callback = reporter.times[statistic]["BM_CallbackSlice"];
        const double bare = reporter.times[statistic]["BM_BareRingPulls"];
        if (callback <= 0 || bare <= 0)
            continue;
        std::printf("\n%s: one 128-frame slice %.1f ns = %.4f %% of its %.0f ns budget (target "
                    "<= 0.2 %%)\n",
                    statistic, callback, 100 * callback / kSliceBudgetNs, kSliceBudgetNs);
        std::printf("%s: 256 bare ring pulls %.1f ns; callback / bare = %.3f (target <= 1.1)\n",
                    statistic, bare, callback / bare);
    }
    benchmark::Shutdown();
    return 0;
}
