// The render callback's cost for one 128-frame slice with a full ring, against the slice's
// real-time budget and against 256 bare ring pulls, measured side by side. Main thread.
#include "Classes/Soundloom.h"

#include "Classes/Reelstore.h"
#include "tests/test_soundloom_fixture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <numbers>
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

// The fade's shape, measured: on a loud, low song on a DC offset (a 40 Hz tone of 22,000 on an
// offset of 8,000), across a fade-out, the silence and a fade-in, at the worst of 1,103 starting
// frames (a period of the tone): the largest step between neighbouring frames, and the largest
// change of step (a corner in the waveform, which is heard as a click too), each over the song's
// own; a hard cut for comparison.
int16_t loudLowSample(int64_t frame, int channel) {
    const double phase = 2 * std::numbers::pi * 40.0 * double(frame) / 44100.0 + 0.7 * channel;
    return int16_t(std::lround(8000.0 + 22000.0 * std::sin(phase)));
}

struct StepRatios {
    double step;
    double corner;
};

StepRatios worstStepRatios(int32_t rampFrames, const std::function<double(double)> &gainOf) {
    int ownStep = 0, ownCorner = 0;
    for (int64_t k = 1; k < 44100; ++k)
        for (int c = 0; c < 2; ++c) {
            const int before = loudLowSample(k - 1, c), at = loudLowSample(k, c),
                      after = loudLowSample(k + 1, c);
            ownStep = std::max(ownStep, std::abs(after - at));
            ownCorner = std::max(ownCorner, std::abs(after - 2 * at + before));
        }
    int step = 0, corner = 0;
    for (int64_t start = 10000; start < 10000 + 1103; ++start) {
        // Gains: the song as it is, the fade-out, silence, the fade-in, the song as it is.
        std::vector<double> gains(2, 1.0);
        for (int32_t k = 0; k < rampFrames; ++k)
            gains.push_back(gainOf(double(rampFrames - k) / (rampFrames + 1)));
        gains.insert(gains.end(), 2, 0.0);
        for (int32_t k = 0; k < rampFrames; ++k)
            gains.push_back(gainOf(double(k + 1) / (rampFrames + 1)));
        gains.insert(gains.end(), 2, 1.0);
        std::vector<int> values[2];
        int64_t frame = start - 2;
        for (double gain : gains) {
            for (int c = 0; c < 2; ++c)
                values[c].push_back(
                    gain == 0.0 ? 0
                                : int(std::lrintf(float(loudLowSample(frame, c)) * float(gain))));
            if (gain != 0.0)
                ++frame;
        }
        for (const std::vector<int> &v : values)
            for (size_t i = 1; i + 1 < v.size(); ++i) {
                step = std::max(step, std::abs(v[i + 1] - v[i]));
                corner = std::max(corner, std::abs(v[i + 1] - 2 * v[i] + v[i - 1]));
            }
    }
    return {double(step) / ownStep, double(corner) / ownCorner};
}

void printRampShapes() {
    const auto raisedCosine = [](double x) { return 0.5 - 0.5 * std::cos(std::numbers::pi * x); };
    const auto equalPower = [](double x) { return std::sin(std::numbers::pi / 2 * x); };
    std::printf("\nAt a pause and resume on a loud, low song on a DC offset, over the song's own: "
                "largest step (target <= 3), largest change of step\n");
    const StepRatios cut = worstStepRatios(0, raisedCosine);
    std::printf("  hard cut:                 step %7.2f, change of step %8.1f\n", cut.step,
                cut.corner);
    for (int32_t frames : {220, 441, 882}) {
        const StepRatios cosine = worstStepRatios(frames, raisedCosine);
        const StepRatios power = worstStepRatios(frames, equalPower);
        std::printf("  %4.1f ms raised cosine:   step %7.2f, change of step %8.1f%s\n",
                    frames / 44.1, cosine.step, cosine.corner,
                    frames == Soundloom::kRampFrames ? "   (the engine's)" : "");
        std::printf("  %4.1f ms equal power:     step %7.2f, change of step %8.1f\n", frames / 44.1,
                    power.step, power.corner);
    }
}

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
    printRampShapes();
    benchmark::Shutdown();
    return 0;
}
