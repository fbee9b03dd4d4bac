// Benchmarks of the decoding reader: the song through the reader in refill-sized and first-fill
// chunks against bare libmpg123 and the mpg123 command line, the first fill (open and the first
// 2,097,152 frames, decoded across cores and on one thread) against bare libmpg123's and each
// other, and conversion from 48,000 Hz against bare libsoxr. Every benchmark is repeated, the
// repetitions of all of them interleaved in random order, and the ratios of the medians are printed
// at the end. Benchmark thread (and the reader's decoding threads).
#include "platform/audio/file/AudioFile.h"
#include "platform/audio/file/ParallelDecode.h"

#include <benchmark/benchmark.h>
#include <mpg123.h>
#include <soxr.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kSongSeconds = 150;

std::string shell(const std::string &command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return command;
}

const std::string &workDir() {
    static const std::string dir = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tw-bench-audio-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::exit(1);
        }
        return pattern;
    }();
    return dir;
}

// The song: the file named by TIDEWELL_BENCH_SONG, else the one in the source tree, else a
// 2.5-minute MP3 made here with sox and lame, so that the figures hold for a song-sized file.
const std::string &songPath() {
    static const std::string path = [] {
        if (const char *given = std::getenv("TIDEWELL_BENCH_SONG")) {
            return std::string(given);
        }
        const std::string song = std::string(TIDEWELL_SOURCE_DIR) + "/Resources/midnight-ride.mp3";
        if (std::filesystem::exists(song)) {
            return song;
        }
        const std::string wav = workDir() + "/song.wav";
        const std::string mp3 = workDir() + "/song.mp3";
        shell("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth " + std::to_string(kSongSeconds) +
              " pluck C3 pluck E3 pluck G3 pluck B3 tremolo 4 60 gain -8 2>/dev/null");
        shell("lame --quiet -b 192 '" + wav + "' '" + mp3 + "'");
        return mp3;
    }();
    return path;
}

// 2.5 minutes of 48,000 Hz stereo, as a WAV for the reader and as PCM for bare libsoxr.
const std::string &wav48k() {
    static const std::string path = [] {
        const std::string wav = workDir() + "/song48k.wav";
        shell("sox -n -r 48000 -c 2 -b 16 '" + wav + "' synth " + std::to_string(kSongSeconds) +
              " pluck C3 pluck E3 pluck G3 tremolo 4 60 gain -8 2>/dev/null");
        return wav;
    }();
    return path;
}

void setSeconds(benchmark::State &state, double seconds) {
    state.counters["x_realtime"] =
        benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}

double readerPass(const std::string &path, UInt32 chunk, std::vector<int16_t> &buffer) {
    ExtAudioFileRef reader = nullptr;
    if (ExtAudioFileOpenURL(fileURLWithPath(path), &reader) != noErr) {
        std::exit(1);
    }
    const AudioStreamBasicDescription pcm{44100.0, kAudioFormatLinearPCM, 12, 4, 1, 4, 2, 16, 0};
    ExtAudioFileSetProperty(reader, kExtAudioFileProperty_ClientDataFormat, sizeof pcm, &pcm);
    AudioBufferList list{1, {{2, chunk * 4, buffer.data()}}};
    SInt64 total = 0;
    for (;;) {
        UInt32 frames = chunk;
        ExtAudioFileRead(reader, &frames, &list);
        if (frames == 0) {
            break;
        }
        total += frames;
        benchmark::DoNotOptimize(buffer.data());
    }
    ExtAudioFileDispose(reader);
    return double(total) / 44100.0;
}

// Open, read to the end in `chunk`-frame reads, close: one whole song per iteration.
void BM_Reader(benchmark::State &state) {
    const UInt32 chunk = UInt32(state.range(0));
    std::vector<int16_t> buffer(size_t(chunk) * 2);
    double seconds = 0;
    for (auto _ : state) {
        seconds = readerPass(songPath(), chunk, buffer);
    }
    setSeconds(state, seconds);
}

// The open alone: content check, libmpg123's open and its scan for the exact length.
void BM_ReaderOpen(benchmark::State &state) {
    for (auto _ : state) {
        ExtAudioFileRef reader = nullptr;
        ExtAudioFileOpenURL(fileURLWithPath(songPath()), &reader);
        ExtAudioFileDispose(reader);
    }
}

// The packet reader's open, which walks every MPEG frame header of the song.
void BM_PacketReaderOpen(benchmark::State &state) {
    for (auto _ : state) {
        AudioFileID packets = nullptr;
        AudioFileOpenURL(fileURLWithPath(songPath()), kAudioFileReadPermission, 0, &packets);
        AudioFileClose(packets);
    }
}

void BM_BareMpg123(benchmark::State &state) {
    const size_t chunk = size_t(state.range(0));
    std::vector<unsigned char> buffer(chunk * 4);
    mpg123_init();
    double seconds = 0;
    for (auto _ : state) {
        mpg123_handle *mh = mpg123_new(nullptr, nullptr);
        mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0.0);
        mpg123_format_none(mh);
        mpg123_format(mh, 44100, MPG123_STEREO, MPG123_ENC_SIGNED_16);
        int fd = ::open(songPath().c_str(), O_RDONLY);
        mpg123_open_fd(mh, fd);
        size_t total = 0;
        for (;;) {
            size_t done = 0;
            int status = mpg123_read(mh, buffer.data(), buffer.size(), &done);
            total += done;
            benchmark::DoNotOptimize(buffer.data());
            if (status != MPG123_OK && status != MPG123_NEW_FORMAT) {
                break;
            }
        }
        mpg123_close(mh);
        mpg123_delete(mh);
        ::close(fd);
        seconds = double(total / 4) / 44100.0;
    }
    setSeconds(state, seconds);
}

// The first fill as the song source makes it: open, one read of 2,097,152 frames, close. Wall
// time, as the reader decodes it across cores (argument 0: as many parts as the processors
// allow) or on one thread (1).
void BM_FirstFill(benchmark::State &state) {
    constexpr UInt32 kFrames = 2097152;
    parallelmpeg::setPartsForTesting(unsigned(state.range(0)));
    std::vector<int16_t> buffer(size_t(kFrames) * 2);
    for (auto _ : state) {
        ExtAudioFileRef reader = nullptr;
        ExtAudioFileOpenURL(fileURLWithPath(songPath()), &reader);
        AudioBufferList list{1, {{2, kFrames * 4, buffer.data()}}};
        UInt32 frames = kFrames;
        ExtAudioFileRead(reader, &frames, &list);
        benchmark::DoNotOptimize(buffer.data());
        ExtAudioFileDispose(reader);
    }
    parallelmpeg::setPartsForTesting(0);
    setSeconds(state, double(kFrames) / 44100.0);
}

// The same frames from bare libmpg123 on one thread, as mpg123 itself decodes them.
void BM_BareMpg123FirstFill(benchmark::State &state) {
    constexpr size_t kBytes = size_t(2097152) * 4;
    std::vector<unsigned char> buffer(kBytes);
    mpg123_init();
    for (auto _ : state) {
        mpg123_handle *mh = mpg123_new(nullptr, nullptr);
        mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0.0);
        mpg123_format_none(mh);
        mpg123_format(mh, 44100, MPG123_STEREO, MPG123_ENC_SIGNED_16);
        int fd = ::open(songPath().c_str(), O_RDONLY);
        mpg123_open_fd(mh, fd);
        size_t total = 0;
        while (total < kBytes) {
            size_t done = 0;
            int status = mpg123_read(mh, buffer.data() + total, kBytes - total, &done);
            total += done;
            if (status != MPG123_OK && status != MPG123_NEW_FORMAT)
                break;
        }
        benchmark::DoNotOptimize(buffer.data());
        mpg123_close(mh);
        mpg123_delete(mh);
        ::close(fd);
    }
    setSeconds(state, 2097152.0 / 44100.0);
}

void BM_Mpg123CommandLine(benchmark::State &state) {
    const std::string command = "mpg123 -t -q '" + songPath() + "'";
    ExtAudioFileRef reader = nullptr;
    ExtAudioFileOpenURL(fileURLWithPath(songPath()), &reader);
    SInt64 frames = 0;
    UInt32 size = sizeof frames;
    ExtAudioFileGetProperty(reader, kExtAudioFileProperty_FileLengthFrames, &size, &frames);
    ExtAudioFileDispose(reader);
    for (auto _ : state) {
        shell(command);
    }
    setSeconds(state, double(frames) / 44100.0);
}

void BM_Reader48k(benchmark::State &state) {
    const UInt32 chunk = UInt32(state.range(0));
    std::vector<int16_t> buffer(size_t(chunk) * 2);
    double seconds = 0;
    for (auto _ : state) {
        seconds = readerPass(wav48k(), chunk, buffer);
    }
    setSeconds(state, seconds);
}

// libsoxr alone, HQ without dither, on the same PCM already in memory, in `chunk`-frame outputs.
void BM_BareSoxr48k(benchmark::State &state) {
    const size_t chunk = size_t(state.range(0));
    std::ifstream in(wav48k(), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    const int16_t *pcm = reinterpret_cast<const int16_t *>(bytes.data() + 44);
    const size_t frames = (bytes.size() - 44) / 4;
    std::vector<int16_t> out(chunk * 2);
    double seconds = 0;
    for (auto _ : state) {
        soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
        io.flags |= SOXR_NO_DITHER;
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_t converter = soxr_create(48000, 44100, 2, nullptr, &io, &quality, &runtime);
        size_t used = 0;
        size_t total = 0;
        for (;;) {
            size_t taken = 0;
            size_t made = 0;
            const bool ended = used == frames;
            soxr_process(converter, ended ? nullptr : pcm + 2 * used, frames - used, &taken,
                         out.data(), chunk, &made);
            used += taken;
            total += made;
            benchmark::DoNotOptimize(out.data());
            if (ended && made == 0) {
                break;
            }
        }
        soxr_delete(converter);
        seconds = double(total) / 44100.0;
    }
    setSeconds(state, seconds);
}

BENCHMARK(BM_Reader)->Arg(262144)->Arg(2097152)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_ReaderOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacketReaderOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareMpg123)->Arg(262144)->Arg(2097152)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_FirstFill)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_BareMpg123FirstFill)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Mpg123CommandLine)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Reader48k)->Arg(262144)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_BareSoxr48k)->Arg(262144)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// The console report, then each reader's speed as a share of its bare library's.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        // One time per benchmark: the single run, or the median of repetitions.
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") {
                continue;
            }
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) {
                name += "/" + run.run_name.args;
            }
            times[name] = run.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const std::pair<const char *, const char *> pairs[] = {
            {"BM_Reader/262144", "BM_BareMpg123/262144"},
            {"BM_Reader/2097152", "BM_BareMpg123/2097152"},
            {"BM_Reader/262144", "BM_Mpg123CommandLine"},
            {"BM_FirstFill/0", "BM_BareMpg123FirstFill"},
            {"BM_FirstFill/0", "BM_FirstFill/1"},
            {"BM_Reader48k/262144", "BM_BareSoxr48k/262144"}};
        std::printf("\nspeed as a share of the other (bare time / reader time):\n");
        for (const auto &[reader, bare] : pairs) {
            if (times.count(reader) != 0 && times.count(bare) != 0) {
                std::printf("  %-22s vs %-32s %.3f\n", reader, bare, times[bare] / times[reader]);
            }
        }
        std::printf("file: %s\n", songPath().c_str());
        std::error_code ignored;
        std::filesystem::remove_all(workDir(), ignored);
    }

  private:
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char **argv) {
    // Repeated and interleaved unless the command line says otherwise: a comparison of two
    // benchmarks run one after the other measures the machine's drift as much as the code.
    std::vector<char *> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=6";
    std::string interleaved = "--benchmark_enable_random_interleaving=true";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    args.insert(args.begin() + 1, {repetitions.data(), interleaved.data(), aggregates.data()});
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    // The files are made (or found) before any timing starts.
    songPath();
    wav48k();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
