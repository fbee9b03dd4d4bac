// Benchmark of a whole song through the song source with the real readers: an MP3 made with lame,
// opened (the first fill), then pulled through getNextPacket at full speed while the refills
// decode in the background; in times real time. Benchmark thread, refill threads.
#include "Classes/Reelstore.h"
#include "bench/QuietLog.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Thread.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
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

// The first fill: what the launch waits for.
void BM_OpenExtFirstFill(benchmark::State &state) {
    const std::string &path = SongPath();
    QuietLog quiet;
    for (auto _ : state) {
        auto source = std::make_shared<Reelstore>();
        source->init();
        source->openExt(path);
        benchmark::DoNotOptimize(source->packetCount);
    }
}

// The song after the first fill, pulled at full speed with the refills decoding behind it.
void BM_WholeSongPulled(benchmark::State &state) {
    const std::string &path = SongPath();
    QuietLog quiet;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto source = std::make_shared<Reelstore>();
        source->init();
        source->openExt(path);
        source->play();
        seconds += double(source->packetCount) / 44100.0;
        state.ResumeTiming();
        uint32_t sink = 0;
        while (source->isPlaying.load(std::memory_order_relaxed) != 0)
            sink += source->getNextPacket();
        benchmark::DoNotOptimize(sink);
        ThreadWaitForDetached();
    }
    state.counters["x_real_time"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_OpenExtFirstFill)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_WholeSongPulled)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
