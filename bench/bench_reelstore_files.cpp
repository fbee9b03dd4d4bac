// Benchmark of a whole song through the song source with the real readers: an MP3 made with lame,
// opened (the first fill), then pulled through getNextPacket at full speed on a thread marked
// real-time while the refills decode in the background. The figure is the pulls' own time: only
// batches of pulls that each took a sample are timed, not the waits for a refill. Benchmark
// thread, the pulling thread, refill threads.
#include "Classes/Reelstore.h"
#include "bench/QuietLog.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Thread.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kSeconds = 180;

// Three minutes of a chord with a slow tremolo, as 16-bit stereo WAV, then MP3 at 128 kbit/s.
const std::string &SongPath() {
    static std::string path = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "tw-bench-XXXXXX").string();
        if (mkdtemp(dir.data()) == nullptr)
            std::abort();
        std::string wav = dir + "/song.wav", mp3 = dir + "/song.mp3";
        const int rate = 44100;
        const uint32_t frames = kSeconds * rate, bytes = frames * 4;
        std::ofstream out(wav, std::ios::binary);
        auto put = [&out](uint32_t v, int n) {
            for (int i = 0; i < n; i++)
                out.put(char((v >> (8 * i)) & 0xFF));
        };
        out.write("RIFF", 4);
        put(36 + bytes, 4);
        out.write("WAVEfmt ", 8);
        put(16, 4), put(1, 2), put(2, 2), put(rate, 4), put(rate * 4, 4), put(4, 2), put(16, 2);
        out.write("data", 4);
        put(bytes, 4);
        for (uint32_t n = 0; n < frames; n++) {
            double t = double(n) / rate, envelope = 0.75 + 0.25 * std::sin(2 * M_PI * 1.5 * t);
            put(uint16_t(int16_t(9000 * envelope * std::sin(2 * M_PI * 261.63 * t))), 2);
            put(uint16_t(int16_t(9000 * envelope * std::sin(2 * M_PI * 392.0 * t))), 2);
        }
        out.close();
        if (std::system(("lame --quiet -b 128 '" + wav + "' '" + mp3 + "'").c_str()) != 0)
            std::abort();
        return mp3;
    }();
    return path;
}

// Every first fill's wall time, and every whole song's pulls, for the summary after the table.
std::vector<double> firstFills;
std::vector<double> pullNanoseconds;

// The first fill: what the launch waits for.
void BM_OpenExtFirstFill(benchmark::State &state) {
    const std::string &path = SongPath();
    QuietLog quiet;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto source = std::make_shared<Reelstore>();
        source->init();
        source->openExt(path);
        benchmark::DoNotOptimize(source->packetCount);
        firstFills.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

// The whole song after the first fill, pulled in batches of kBatch samples; the time of the
// batches in which every pull took a sample, and how many samples they took.
constexpr int kBatch = 4096;

struct Pulled {
    double seconds = 0;
    int64_t samples = 0;
};

Pulled pullTheSong(Reelstore &source) {
    Pulled pulled;
    std::thread puller([&] {
        LogMarkRealtimeThread();
        uint32_t sink = 0;
        while (source.isPlaying.load(std::memory_order_relaxed) != 0) {
            const int64_t before = source.getIndex();
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kBatch; i++)
                sink += source.getNextPacket();
            const auto end = std::chrono::steady_clock::now();
            if (source.getIndex() == before + kBatch) {
                pulled.seconds += std::chrono::duration<double>(end - start).count();
                pulled.samples += kBatch;
            }
        }
        benchmark::DoNotOptimize(sink);
    });
    puller.join();
    return pulled;
}

void BM_WholeSongPulled(benchmark::State &state) {
    const std::string &path = SongPath();
    QuietLog quiet;
    Pulled total;
    for (auto _ : state) {
        auto source = std::make_shared<Reelstore>();
        source->init();
        source->openExt(path);
        source->play();
        Pulled pulled = pullTheSong(*source);
        ThreadWaitForDetached();
        state.SetIterationTime(pulled.seconds);
        pullNanoseconds.push_back(pulled.seconds * 1e9 / double(pulled.samples));
        total.seconds += pulled.seconds;
        total.samples += pulled.samples;
    }
    state.counters["ns_per_sample"] = total.seconds * 1e9 / double(total.samples);
    state.counters["x_real_time"] = double(total.samples) / 2 / 44100.0 / total.seconds;
}

BENCHMARK(BM_OpenExtFirstFill)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_WholeSongPulled)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double pull = median(pullNanoseconds);
    std::printf("\nfirst fill (open and 2,097,152 frames): %.1f ms, median of %zu\n",
                median(firstFills) * 1e3, firstFills.size());
    std::printf("whole song pulled: %.2f ns per sample, %.0f times real time (pulls only, "
                "median of %zu songs)\n",
                pull, pull > 0 ? 1e9 / (pull * 2 * 44100) : 0.0, pullNanoseconds.size());
    return 0;
}
