// The end-to-end tests' view of the program: the installed tidewell run as a child process with
// its standard input, output and error on pipes, and the audio the disk driver captured.
// Test thread only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../test_soundloom_ramps.h"

extern char **environ;

namespace e2e {

using Clock = std::chrono::steady_clock;

// This process's environment with the given variables on top (an empty value removes one), as
// "NAME=value" entries for a program to be started with.
inline std::vector<std::string> environmentWith(const std::map<std::string, std::string> &env) {
    std::vector<std::string> entries;
    for (char **each = environ; *each; ++each) {
        std::string entry = *each;
        std::string name = entry.substr(0, entry.find('='));
        if (!env.count(name))
            entries.push_back(entry);
    }
    for (const auto &[name, value] : env)
        if (!value.empty())
            entries.push_back(name + "=" + value);
    return entries;
}

class Program {
  public:
    // Starts the executable with the environment given on top of this process's one (an empty
    // value removes the variable). With a terminal (a pseudo-terminal's slave side), the program
    // reads it as its controlling terminal instead of a pipe. The descriptors in closedAtLaunch
    // (0, 1 or 2) are closed in the program as it starts.
    Program(const std::string &executable, const std::map<std::string, std::string> &env,
            int terminal = -1, const std::vector<int> &closedAtLaunch = {}) {
        int in[2], out[2], err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
            return;
        std::vector<std::string> entries = environmentWith(env);
        std::vector<char *> envp;
        for (auto &entry : entries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        pid_ = fork();
        if (pid_ == 0) {
            if (terminal >= 0) {
                setsid();
                ioctl(terminal, TIOCSCTTY, 0);
                dup2(terminal, in[0]);
                close(terminal);
            }
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
                close(fd);
            for (int fd : closedAtLaunch)
                close(fd);
            char *argv[] = {const_cast<char *>(executable.c_str()), nullptr};
            execve(executable.c_str(), argv, envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
        fcntl(stdout_, F_SETFL, O_NONBLOCK);
        fcntl(stderr_, F_SETFL, O_NONBLOCK);
    }

    ~Program() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {stdin_, stdout_, stderr_})
            if (fd >= 0)
                close(fd);
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }

    void send(const std::string &keys) {
        if (stdin_ >= 0)
            (void)!write(stdin_, keys.data(), keys.size());
    }
    void closeInput() {
        close(stdin_);
        stdin_ = -1;
    }
    void signal(int number) { kill(pid_, number); }

    // Reads the program's output until the condition holds; false after the timeout.
    bool waitUntil(const std::function<bool()> &condition, int timeoutMs) {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!condition()) {
            if (Clock::now() >= end)
                return false;
            pump(20);
        }
        return true;
    }
    bool waitForErr(const std::string &text, int timeoutMs) {
        return waitUntil([&] { return err_.find(text) != std::string::npos; }, timeoutMs);
    }
    bool waitForOut(const std::string &text, int timeoutMs) {
        return waitUntil([&] { return out_.find(text) != std::string::npos; }, timeoutMs);
    }

    // The exit status once the program has ended by itself (-1 for a signal or a timeout, after
    // which it is killed).
    int waitForExit(int timeoutMs) {
        bool ended = waitUntil(
            [&] {
                int status;
                if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_)
                    status_ = status;
                return status_.has_value();
            },
            timeoutMs);
        pump(0);
        if (!ended) {
            kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
            status_ = status;
            return -1;
        }
        return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
    }

  private:
    void pump(int waitMs) {
        pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
        poll(fds, 2, waitMs);
        drain(stdout_, out_);
        drain(stderr_, err_);
    }
    static void drain(int fd, std::string &into) {
        char buffer[4096];
        ssize_t count;
        while ((count = read(fd, buffer, sizeof buffer)) > 0)
            into.append(buffer, std::size_t(count));
    }

    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    std::string out_, err_;
    std::optional<int> status_;
};

inline std::uintmax_t fileSize(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? std::uintmax_t(info.st_size) : 0;
}

// Stereo 16-bit frames, one 32-bit word each, so that frames compare as wholes.
using Frames = std::vector<uint32_t>;

inline Frames readFrames(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    Frames frames(bytes.size() / 4);
    std::copy_n(bytes.data(), frames.size() * 4, reinterpret_cast<char *>(frames.data()));
    return frames;
}

// Writes frames as a 16-bit stereo WAV at 44,100 Hz.
inline bool writeWav(const std::string &path, const Frames &frames) {
    std::string bytes = "RIFF";
    auto put = [&](uint64_t value, int size) {
        for (int b = 0; b < size; ++b)
            bytes += char(value >> (8 * b));
    };
    const uint64_t data = frames.size() * 4;
    put(36 + data, 4);
    bytes += "WAVEfmt ";
    put(16, 4), put(1, 2), put(2, 2), put(44100, 4), put(44100 * 4, 4), put(4, 2), put(16, 2);
    bytes += "data";
    put(data, 4);
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.write(reinterpret_cast<const char *>(frames.data()), std::streamsize(data));
    return bool(out);
}

// A 16-bit PCM song whose header claims `frames` frames at `rate` Hz, as RF64 (64-bit sizes) or
// as WAV: its first `sounding` frames hold a ramp (frame k: k % 2000 + 100 on every channel),
// the rest is a hole in a sparse file, so that nothing near the claimed size is written.
inline bool writeClaimingSong(const std::string &path, bool rf64, uint32_t rate, uint16_t channels,
                              uint64_t frames, uint64_t sounding) {
    std::string bytes;
    auto put = [&](uint64_t value, int size) {
        for (int b = 0; b < size; ++b)
            bytes += char(value >> (8 * b));
    };
    const uint64_t data = frames * 2 * channels;
    bytes += rf64 ? "RF64" : "RIFF";
    put(rf64 ? 0xFFFFFFFF : 36 + data, 4);
    bytes += "WAVE";
    if (rf64) {
        bytes += "ds64";
        put(28, 4);
        put(72 + data, 8); // the RIFF size, the data size, the frames, no table
        put(data, 8);
        put(frames, 8);
        put(0, 4);
    }
    bytes += "fmt ";
    put(16, 4);
    put(1, 2); // PCM
    put(channels, 2);
    put(rate, 4);
    put(uint64_t(rate) * 2 * channels, 4);
    put(2 * channels, 2);
    put(16, 2);
    bytes += "data";
    put(rf64 ? 0xFFFFFFFF : data, 4);
    const std::size_t header = bytes.size();
    for (uint64_t k = 0; k < sounding; ++k)
        for (uint16_t c = 0; c < channels; ++c)
            put(k % 2000 + 100, 2);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), std::streamsize(bytes.size()));
    return truncate(path.c_str(), off_t(header + data)) == 0;
}

// The song decoded independently of the program: mpg123's own command line, 16-bit output.
inline Frames decodeWithMpg123(const std::string &song, const std::string &scratch) {
    std::string raw = scratch + "/reference.raw";
    std::string command = "mpg123 -q -s '" + song + "' > '" + raw + "'";
    if (std::system(command.c_str()) != 0)
        return {};
    return readFrames(raw);
}

// What a capture holds: silence, then the song exactly, then silence.
struct SongInCapture {
    bool exact = false;
    std::size_t leadingSilence = 0;  // frames before the song
    std::size_t trailingSilence = 0; // frames after it
    std::string problem;
};

inline std::size_t firstSound(const Frames &frames) {
    std::size_t i = 0;
    while (i < frames.size() && frames[i] == 0)
        ++i;
    return i;
}

// Whether the capture holds the song's samples shifted by one sample (half a frame).
inline bool startsOneSampleOff(const Frames &capture, const Frames &song) {
    auto samples = [](const Frames &frames) {
        return std::basic_string_view<int16_t>(reinterpret_cast<const int16_t *>(frames.data()),
                                               frames.size() * 2);
    };
    auto c = samples(capture), s = samples(song);
    std::size_t songStart = 0, captureStart = 0;
    while (songStart < s.size() && s[songStart] == 0)
        ++songStart;
    while (captureStart < c.size() && c[captureStart] == 0)
        ++captureStart;
    if (captureStart < songStart || (captureStart - songStart) % 2 == 0)
        return false;
    std::size_t offset = captureStart - songStart;
    std::size_t length = std::min(s.size(), c.size() - offset);
    return length > 0 && c.substr(offset, length) == s.substr(0, length);
}

inline SongInCapture findSong(const Frames &capture, const Frames &song) {
    SongInCapture found;
    std::size_t songStart = firstSound(song), captureStart = firstSound(capture);
    if (songStart == song.size()) {
        found.problem = "the song is silent";
        return found;
    }
    if (captureStart == capture.size()) {
        found.problem = "the capture is silent";
        return found;
    }
    if (captureStart < songStart) {
        found.problem = "the capture starts with sound";
        return found;
    }
    std::size_t offset = captureStart - songStart;
    if (capture.size() < offset + song.size()) {
        found.problem = "the capture ends " +
                        std::to_string(offset + song.size() - capture.size()) +
                        " frames before the song does";
        return found;
    }
    for (std::size_t i = 0; i < song.size(); ++i) {
        if (capture[offset + i] != song[i]) {
            found.problem = "frame " + std::to_string(i) + " of the song differs";
            if (startsOneSampleOff(capture, song))
                found.problem += ": the song starts one sample into a frame, so left and right "
                                 "are swapped (the play flag changed between a frame's two "
                                 "samples)";
            return found;
        }
    }
    for (std::size_t i = offset + song.size(); i < capture.size(); ++i) {
        if (capture[i] != 0) {
            found.problem = "sound " + std::to_string(i - offset - song.size()) +
                            " frames after the song's end";
            return found;
        }
    }
    found.exact = true;
    found.leadingSilence = offset;
    found.trailingSilence = capture.size() - offset - song.size();
    return found;
}

// Whether a capture with pauses holds the song's frames in order, none lost or repeated: as they
// are outside the ramps, each pause fading out over rampFrames frames and each resume fading in
// over as many on the very next frames (scaled as the output scales them), silence between;
// empty when it does, else what is wrong. pauses receives how many pauses were found.
inline std::string songWithPausesProblem(const Frames &capture, const Frames &song,
                                         int32_t rampFrames, const ramps::Scale &scale,
                                         std::size_t *pauses = nullptr) {
    ramps::Playthrough found = ramps::findSongWithFades(
        reinterpret_cast<const int16_t *>(capture.data()), capture.size(),
        reinterpret_cast<const int16_t *>(song.data()), song.size(), rampFrames, scale);
    if (pauses)
        *pauses = found.fadeOuts.size();
    return found.problem;
}

// Whether a capture holds the song's frames in order, none lost or repeated, where the output
// may have inserted silence anywhere (an underrun: SDL's disk driver outruns the refills on a
// busy machine); empty when it does, else what is wrong.
inline std::string songWithUnderrunsProblem(const Frames &capture, const Frames &song) {
    std::size_t next = 0; // the song's next frame
    for (std::size_t i = 0; i < capture.size(); ++i) {
        if (next < song.size() && capture[i] == song[next])
            ++next;
        else if (capture[i] != 0)
            return "capture frame " + std::to_string(i) + " is not song frame " +
                   std::to_string(next) + " nor silence";
    }
    if (next < song.size())
        return "the capture ends at song frame " + std::to_string(next) + " of " +
               std::to_string(song.size());
    return "";
}

// The share of the song's sounding frames that the capture holds exactly, silent frames left out
// of both (the output may wait for a refill under load): those from the song's start on up to
// the first that differs, and those back from its end (a damaged middle may lose or add a few
// frames, which moves what follows it).
inline double shareRecovered(const Frames &capture, const Frames &song) {
    auto sounding = [](const Frames &frames) {
        Frames kept;
        std::copy_if(frames.begin(), frames.end(), std::back_inserter(kept),
                     [](uint32_t frame) { return frame != 0; });
        return kept;
    };
    const Frames got = sounding(capture), want = sounding(song);
    std::size_t head = 0;
    while (head < want.size() && head < got.size() && got[head] == want[head])
        ++head;
    std::size_t tail = 0;
    while (tail < want.size() - head && tail < got.size() - head &&
           got[got.size() - 1 - tail] == want[want.size() - 1 - tail])
        ++tail;
    return want.empty() ? 0 : double(head + tail) / double(want.size());
}

// Signal to noise of the capture against a reference, at the best alignment near the first
// sound (the quietest samples may round to 0 in one and not in the other).
inline double snrDb(const Frames &capture, const Frames &reference) {
    auto *got = reinterpret_cast<const int16_t *>(capture.data());
    auto *want = reinterpret_cast<const int16_t *>(reference.data());
    const long base = long(firstSound(capture)) - long(firstSound(reference));
    double best = -1;
    for (long offset = std::max(0L, base - 64); offset <= base + 64; ++offset) {
        double signal = 0, noise = 0;
        for (std::size_t i = 0; i < 2 * reference.size(); ++i) {
            std::size_t at = 2 * std::size_t(offset) + i;
            double d = (at < 2 * capture.size() ? double(got[at]) : 0) - double(want[i]);
            signal += double(want[i]) * double(want[i]);
            noise += d * d;
        }
        best = std::max(best, noise == 0 ? 200 : 10 * std::log10(signal / noise));
    }
    return best;
}

// A shell command's status.
inline int shell(const std::string &command) {
    return std::system(command.c_str());
}

// A file's bytes, and a file made of bytes.
inline std::vector<uint8_t> readAll(const std::filesystem::path &path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}
inline void writeAll(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// The largest step between neighbouring frames in one channel, the step into the first frame and
// out of the last one included.
inline int largestStep(const Frames &frames) {
    int largest = 0;
    for (int channel = 0; channel < 2; ++channel) {
        int before = 0;
        for (uint32_t frame : frames) {
            const int sample = int16_t(frame >> (16 * channel));
            largest = std::max(largest, std::abs(sample - before));
            before = sample;
        }
        largest = std::max(largest, std::abs(before));
    }
    return largest;
}

// The longest run of silent frames between the first and the last sound.
inline std::size_t longestInnerSilence(const Frames &frames) {
    std::size_t longest = 0, run = 0;
    bool sounded = false;
    for (uint32_t frame : frames) {
        if (frame != 0) {
            if (sounded && run > longest)
                longest = run;
            sounded = true;
            run = 0;
        } else {
            ++run;
        }
    }
    return longest;
}

// Whether the texts occur in this order.
inline bool inOrder(const std::string &text, const std::vector<std::string> &parts,
                    std::string &missing) {
    std::size_t from = 0;
    for (const std::string &part : parts) {
        std::size_t at = text.find(part, from);
        if (at == std::string::npos) {
            missing = part;
            return false;
        }
        from = at + part.size();
    }
    return true;
}

inline std::size_t occurrences(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A scratch folder of a test's own under /tmp, removed with everything in it at the end.
struct Scratch {
    std::filesystem::path path;
    explicit Scratch(const std::string &stem = "tidewell-e2e") {
        std::string name = "/tmp/" + stem + "-XXXXXX";
        path = mkdtemp(name.data());
    }
    ~Scratch() { std::filesystem::remove_all(path); }
    std::string file(const std::string &name) const { return (path / name).string(); }
    std::string capture() const { return file("out.raw"); }
    // A copy of the program installed under installedPrefix (bin/ and share/), in a prefix of the
    // folder's own, whose bundle the test may change.
    std::filesystem::path installCopy(const std::string &installedPrefix) const {
        namespace fs = std::filesystem;
        fs::path prefix = path / "prefix";
        fs::create_directories(prefix);
        fs::copy(installedPrefix + "/bin", prefix / "bin", fs::copy_options::recursive);
        fs::copy(installedPrefix + "/share", prefix / "share", fs::copy_options::recursive);
        return prefix;
    }
};

// A song as mpg123 decodes it, decoded once per test process.
inline const Frames &decodedOnce(const std::string &song) {
    static std::map<std::string, Frames> decoded;
    auto found = decoded.find(song);
    if (found == decoded.end()) {
        Scratch scratch;
        found = decoded.emplace(song, decodeWithMpg123(song, scratch.path.string())).first;
    }
    return found->second;
}

// A stretch of a song (its MPEG frames from `skip`, `count` of them) encoded again with lame, and
// mpg123's decoding of it; no path when either tool failed. The file is made in `scratch`.
struct CutSong {
    std::string path;
    Frames frames;
};
inline CutSong cutSong(const Scratch &scratch, const std::string &song, const std::string &name,
                       int skip, int count) {
    const std::string wav = scratch.file(name + ".wav"), mp3 = scratch.file(name + ".mp3");
    const std::string cut = "mpg123 -q -k " + std::to_string(skip) + " -n " +
                            std::to_string(count) + " -w '" + wav + "' '" + song +
                            "' && lame --silent -b 192 '" + wav + "' '" + mp3 + "'";
    CutSong made;
    if (std::system(cut.c_str()) == 0) {
        made.path = mp3;
        made.frames = decodedOnce(mp3);
    }
    return made;
}

// The line the terminal screen shows.
inline const std::string screenLine =
    "Tidewell: [ Play / Pause ] Space or Enter presses it, q quits";

// What a run printed, for a failure's message.
inline std::string runOutput(const Program &program) {
    return "--- stdout:\n" + program.out() + "\n--- stderr:\n" + program.err();
}

// The environment of a run: SDL's disk driver writing to capture at about 11 times real time,
// leaks checked with the suppressions given, and either the terminal (no display) or the test's
// own. Flat out (a delay of 0) the driver takes 40 times real time and more, faster than a refill
// decodes on a loaded machine of two cores: the ring then runs dry at a refill boundary and the
// capture holds silence that no device paced in real time would ever cause.
// TIDEWELL_TEST_DISK_DELAY sets another pace (milliseconds per period of 512 frames), and so does
// a test that gives one.
inline std::map<std::string, std::string> diskRunEnvironment(const std::string &capture,
                                                             bool display,
                                                             const std::string &leakSuppressions,
                                                             const char *pace = nullptr) {
    const char *delay = pace ? pace : std::getenv("TIDEWELL_TEST_DISK_DELAY");
    std::map<std::string, std::string> env = {
        {"SDL_AUDIODRIVER", "disk"},
        {"SDL_DISKAUDIOFILE", capture},
        {"SDL_DISKAUDIODELAY", delay ? delay : "1"},
        {"LSAN_OPTIONS", "suppressions=" + leakSuppressions},
    };
    if (!display) {
        env["DISPLAY"] = "";
        env["WAYLAND_DISPLAY"] = "";
    }
    return env;
}

} // namespace e2e
