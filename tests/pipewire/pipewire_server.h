// The playback tests' sound server: a private PipeWire (with WirePlumber and its Pulse server)
// that the test starts, restarts and stops through server.sh, a null sink's monitor recorded with
// parec (or cycle by cycle with pw-record, with the time each cycle came), and the check that a
// recording holds the song in order. Test thread only, but for CycleRecording's reading thread.
#pragma once

#include "tests/e2e/e2e_process.h"
#include "tests/servers/scripted_server.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pipewire {

using e2e::Frames;

// A running PipeWire server (with WirePlumber and its Pulse server) in a fresh directory of its
// own; destroyed with the object.
class Server final : public servers::ScriptedServer {
  public:
    Server() : ScriptedServer(TIDEWELL_PIPEWIRE_SERVER, "tidewell-pipewire") {}

    // Every process of the server (pipewire, WirePlumber, pipewire-pulse) stopped with SIGSTOP,
    // as a machine that hangs stops it; thaw sends SIGCONT. Signalled from this process rather
    // than through server.sh, so that the server goes again at the moment of the thaw call, not
    // whenever a shell has started.
    bool freeze() const { return signalAll(SIGSTOP); }
    bool thaw() const { return signalAll(SIGCONT); }

    std::map<std::string, std::string> environment() const override {
        return withBus({
            {"XDG_RUNTIME_DIR", dir() + "/run"},
            {"XDG_CONFIG_HOME", dir() + "/config"},
            {"XDG_STATE_HOME", dir() + "/state"},
            {"PIPEWIRE_RUNTIME_DIR", dir() + "/run"},
            {"PULSE_RUNTIME_PATH", dir() + "/run/pulse"},
            {"PULSE_SERVER", ""},
            {"PIPEWIRE_REMOTE", ""},
        });
    }

  private:
    // The processes as server.sh wrote their pids; false unless every one was signalled.
    bool signalAll(int number) const {
        std::vector<pid_t> pids;
        for (const char *name : {"pipewire", "pipewire-pulse", "wireplumber"}) {
            pid_t pid = 0;
            if (!(std::ifstream(dir() + "/" + name + ".pid") >> pid) || pid <= 0)
                return false;
            pids.push_back(pid);
        }
        bool signalled = true;
        for (pid_t pid : pids)
            signalled = kill(pid, number) == 0 && signalled;
        return signalled;
    }
};

// What parec asks of the server (record.sh): what the server holds for it, lost with the server.
constexpr std::size_t kRecorderLatencyFrames = 44100 / 2;

// The monitor of one of the server's sinks, recorded by parec into a file until stopped.
class Recording {
  public:
    // Any of the tests' servers (this PipeWire one, or pulse::Server).
    template <typename AnyServer>
    Recording(const AnyServer &server, const std::string &sink, const std::string &path)
        : Recording(server.environment(), sink, path) {}
    Recording(std::map<std::string, std::string> env, const std::string &sink,
              const std::string &path)
        : path_(path) {
        env["TW_RECORDING"] = path;
        env["TW_SINK"] = sink + ".monitor";
        parec_ = std::make_unique<e2e::Program>(TIDEWELL_PIPEWIRE_RECORD, env);
    }
    ~Recording() { stop(); }

    // The frames recorded so far.
    std::uintmax_t frames() const { return e2e::fileSize(path_) / 4; }
    // Waits until the recording holds at least the given frames more than now.
    bool grow(std::uintmax_t frames, int timeoutMs) {
        const std::uintmax_t target = e2e::fileSize(path_) + frames * 4;
        return parec_->waitUntil([&] { return e2e::fileSize(path_) >= target; }, timeoutMs);
    }
    // Ends parec and returns what it recorded.
    Frames stop() {
        if (parec_) {
            parec_->signal(SIGINT);
            parec_->waitForExit(5000);
            parec_.reset();
        }
        return e2e::readFrames(path_);
    }

  private:
    std::string path_;
    std::unique_ptr<e2e::Program> parec_;
};

// A sink's monitor as PipeWire's own recorder (pw-record) hands it over, a cycle of the graph at a
// time, each piece stamped with the steady clock's time it came in: when a sound was heard, to
// within the recorder's wake (its reading thread here runs real-time where the process may). At
// the player's latency (2048 frames), so that the graph's quantum stays the player's. A thread of
// its own reads; the rest is the test thread's, and the pieces are read once stopped.
class CycleRecording {
  public:
    template <typename AnyServer> CycleRecording(const AnyServer &server, const std::string &sink) {
        std::vector<std::string> entries = e2e::environmentWith(server.environment());
        std::vector<std::string> args = {
            "pw-record", "--target",  sink,         "-P", "{ stream.capture.sink = true }",
            "--rate",    "44100",     "--channels", "2",  "--format",
            "s16",       "--latency", "2048",       "-"};
        auto pointers = [](std::vector<std::string> &texts) {
            std::vector<char *> list;
            for (std::string &text : texts)
                list.push_back(text.data());
            list.push_back(nullptr);
            return list;
        };
        std::vector<char *> argv = pointers(args), envp = pointers(entries);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            closefrom(3);
            execvpe(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        if (pid_ < 0)
            close(out[0]);
        else
            reader_ = std::thread([this, fd = out[0]] { readAll(fd); });
    }
    ~CycleRecording() { stop(); }
    CycleRecording(const CycleRecording &) = delete;
    CycleRecording &operator=(const CycleRecording &) = delete;

    // Ends the recorder; the frames it handed over.
    Frames stop() {
        if (pid_ > 0) {
            kill(pid_, SIGINT);
            int status;
            for (int tries = 0; waitpid(pid_, &status, WNOHANG) == 0; ++tries) {
                if (tries == 100) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            pid_ = -1;
        }
        if (reader_.joinable())
            reader_.join();
        Frames frames(bytes_.size() / 4);
        std::copy_n(bytes_.data(), frames.size() * 4, reinterpret_cast<char *>(frames.data()));
        return frames;
    }
    // The first frame after the moment that came on time: past the pieces that came back to back
    // with the first one after it (a stopped server's catch-up), in the first piece that came
    // `apart` or more after the one before it. The recording's end when none did.
    std::size_t firstOnTimeAfter(e2e::Clock::time_point moment, e2e::Clock::duration apart) const {
        std::size_t begin = 0;
        bool first = true;
        e2e::Clock::time_point before{};
        for (const Piece &piece : pieces_) {
            if (piece.came >= moment) {
                if (!first && piece.came - before >= apart)
                    return begin;
                first = false;
            }
            before = piece.came;
            begin = piece.end;
        }
        return begin;
    }
    // When the frame came in (the clock's end for one not recorded).
    e2e::Clock::time_point cameAt(std::size_t frame) const {
        const auto piece =
            std::upper_bound(pieces_.begin(), pieces_.end(), frame,
                             [](std::size_t at, const Piece &each) { return at < each.end; });
        return piece == pieces_.end() ? e2e::Clock::time_point::max() : piece->came;
    }

  private:
    struct Piece {
        e2e::Clock::time_point came;
        std::size_t end; // the frames recorded with it
    };
    void readAll(int fd) {
        const sched_param param{10};
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const ssize_t count = read(fd, buffer.data(), buffer.size());
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
            const auto came = e2e::Clock::now();
            bytes_.append(buffer.data(), std::size_t(count));
            pieces_.push_back({came, bytes_.size() / 4});
        }
        close(fd);
    }

    pid_t pid_ = -1;
    std::thread reader_;
    std::string bytes_;
    std::vector<Piece> pieces_;
};

// Where the song's frames stand in a recording: the recording's stretches of sound, each placed
// in the song.
struct Stretch {
    std::size_t begin, end; // in the recording
    std::size_t songBegin;  // the song frame at begin
};

// The frames around a pause or a resume that a short fade may change: 20 ms.
constexpr std::size_t kRampFrames = 882;
// Silence longer than this (1.5 ms) between sounds is a pause or a dropout; either only delays
// the song. (Whether a run has dropouts is the whole-song comparison's question.)
constexpr std::size_t kGapFrames = 64;

// The silences of at least the given length between the stretches.
inline std::size_t pausesBetween(const std::vector<Stretch> &stretches, std::size_t frames) {
    std::size_t count = 0;
    for (std::size_t k = 1; k < stretches.size(); ++k)
        count += stretches[k].begin - stretches[k - 1].end >= frames;
    return count;
}

inline bool silentRun(const Frames &frames, std::size_t from, std::size_t to) {
    return std::all_of(frames.begin() + std::ptrdiff_t(from), frames.begin() + std::ptrdiff_t(to),
                       [](uint32_t f) { return f == 0; });
}

// Splits a recording into stretches of sound and places each in the song, starting the search
// at the song frame `from` (the first must start within a fade of it, unless anywhere is set).
// Empty with a problem when a stretch is not the song's frames in order outside its fades, or
// when song frames are lost or repeated between stretches. Silence put in between (a pause, or a
// dropout that delays the song) is not a loss.
inline std::vector<Stretch> placeInSong(const Frames &recording, const Frames &song,
                                        std::size_t from, std::string &problem,
                                        bool anywhere = false) {
    std::vector<Stretch> stretches;
    std::size_t i = 0;
    std::size_t songNext = from;
    while (i < recording.size()) {
        while (i < recording.size() && recording[i] == 0)
            ++i;
        if (i == recording.size())
            break;
        // The stretch runs until kGapFrames of silence.
        std::size_t end = i, silent = 0;
        for (std::size_t k = i; k < recording.size() && silent < kGapFrames; ++k) {
            if (recording[k] == 0) {
                ++silent;
            } else {
                silent = 0;
                end = k + 1;
            }
        }
        const std::size_t length = end - i;
        constexpr std::size_t kAnchor = 256;
        if (length < 2 * kRampFrames + kAnchor) {
            // Between two dropouts: the song's next frames exactly, or the recording's end.
            if (!stretches.empty() && songNext + length <= song.size() &&
                std::equal(recording.begin() + std::ptrdiff_t(i),
                           recording.begin() + std::ptrdiff_t(end),
                           song.begin() + std::ptrdiff_t(songNext))) {
                stretches.push_back({i, end, songNext});
                songNext += length;
                i = end;
                continue;
            }
            if (!stretches.empty() && end == recording.size())
                break;
            // The quiet end of a fade-out or start of a fade-in, cut off from the rest of the
            // fade by a quiet passage of the song: within a fade of the sound before or after.
            std::size_t next = end;
            while (next < recording.size() && recording[next] == 0)
                ++next;
            const bool afterSound =
                !stretches.empty() && i - stretches.back().end <= 2 * kRampFrames;
            const bool beforeSound = next < recording.size() && next - end <= 2 * kRampFrames;
            if (afterSound || beforeSound) {
                i = end;
                continue;
            }
            problem = "a stretch of " + std::to_string(length) + " frames of sound at recording " +
                      "frame " + std::to_string(i) + " is too short to be the song";
            return {};
        }
        // Its anchor, past any fade, found at or after where the song left off.
        const auto anchor = recording.begin() + std::ptrdiff_t(i + kRampFrames);
        const std::size_t searchFrom = songNext > kRampFrames ? songNext - kRampFrames : 0;
        const std::size_t searchTo = anywhere && stretches.empty()
                                         ? song.size()
                                         : std::min(song.size(), songNext + 8 * 44100);
        auto found = std::search(song.begin() + std::ptrdiff_t(searchFrom),
                                 song.begin() + std::ptrdiff_t(searchTo), anchor, anchor + kAnchor);
        if (found == song.begin() + std::ptrdiff_t(searchTo)) {
            problem = "the sound at recording frame " + std::to_string(i) +
                      " is not the song near frame " + std::to_string(songNext);
            return {};
        }
        const std::size_t songBegin = std::size_t(found - song.begin()) - kRampFrames;
        if (songBegin + length > song.size()) {
            problem = "sound after the song's end at recording frame " + std::to_string(i);
            return {};
        }
        for (std::size_t k = kRampFrames; k + kRampFrames < length; ++k) {
            if (recording[i + k] != song[songBegin + k]) {
                problem = "recording frame " + std::to_string(i + k) + " is not song frame " +
                          std::to_string(songBegin + k) + " (a dropout or a change)";
                return {};
            }
        }
        // Between stretches only song frames a fade may have silenced are missing.
        if (songBegin < songNext) {
            problem = std::to_string(songNext - songBegin) + " song frames repeated at recording " +
                      "frame " + std::to_string(i);
            return {};
        }
        if (songBegin - songNext > 2 * kRampFrames && !silentRun(song, songNext, songBegin) &&
            !(anywhere && stretches.empty())) {
            problem = std::to_string(songBegin - songNext) + " song frames lost before recording " +
                      "frame " + std::to_string(i);
            return {};
        }
        stretches.push_back({i, end, songBegin});
        songNext = songBegin + length;
        i = end;
    }
    return stretches;
}

// The first frame at or after `from` from which the recording sounds on for `hold` frames with no
// gap (kGapFrames of silence); the recording's size when it never does.
inline std::size_t soundHeldFrom(const Frames &heard, std::size_t from, std::size_t hold) {
    std::size_t start = from, silent = kGapFrames;
    for (std::size_t i = from; i < heard.size(); ++i) {
        if (heard[i] == 0) {
            ++silent;
            continue;
        }
        if (silent >= kGapFrames)
            start = i;
        silent = 0;
        if (i + 1 - start >= hold)
            return start;
    }
    return heard.size();
}

// The player's clients of the PipeWire server, each by the way it came: "native" for a connection
// of its own, else the client's client.api ("pipewire-pulse" for one through the Pulse server).
inline std::vector<std::string> clientsOf(const servers::ScriptedServer &server, pid_t pid) {
    constexpr auto npos = std::string::npos;
    const std::string listing = server.run("pw-cli ls Client");
    const std::string own = "pipewire.sec.pid = \"" + std::to_string(pid) + "\"";
    const std::string forIt = "application.process.id = \"" + std::to_string(pid) + "\"";
    std::vector<std::string> ways;
    for (std::size_t at = listing.find("\tid "); at != npos;) {
        const std::size_t next = listing.find("\tid ", at + 1);
        const std::string block = listing.substr(at, next == npos ? npos : next - at);
        if (block.find(own) != npos || block.find(forIt) != npos) {
            const std::size_t api = block.find("client.api = \"");
            ways.push_back(api == npos
                               ? "native"
                               : block.substr(api + 14, block.find('"', api + 14) - api - 14));
        }
        at = next;
    }
    return ways;
}

// How a recording of the song went on: its blocks of sound placed in the song, each searched near
// where the last was.
struct SongCourse {
    std::size_t longestSilence = 0; // after the first sound
    long lost = 0;                  // song frames skipped, less any repeated
    std::size_t strayBlocks = 0;    // blocks past a fade-in that are not the song near its place
    std::size_t songReached = 0;
};
inline SongCourse courseInSong(const Frames &heard, const Frames &song) {
    constexpr std::size_t kBlock = 1024, kAnchor = 256;
    SongCourse course;
    std::size_t silence = 0, silentRun = 0, soundSince = 0;
    long firstOffset = 0, lastOffset = 0;
    bool placed = false;
    std::size_t songNext = 0;
    for (std::size_t i = e2e::firstSound(heard); i < heard.size(); ++i) {
        if (heard[i] == 0) {
            ++silentRun;
            continue;
        }
        if (silentRun >= kGapFrames) {
            silence += placed ? silentRun : 0;
            course.longestSilence = std::max(course.longestSilence, silentRun);
            soundSince = i;
        }
        silentRun = 0;
        if (i % kBlock != 0 || i < soundSince + 2 * kRampFrames || i + kAnchor > heard.size())
            continue;
        const std::size_t from = placed && songNext > 8192 ? songNext - 8192 : 0;
        const std::size_t to = std::min(song.size(), songNext + 10 * 44100);
        const auto anchor = heard.begin() + std::ptrdiff_t(i);
        const auto at = std::search(song.begin() + std::ptrdiff_t(from),
                                    song.begin() + std::ptrdiff_t(to), anchor, anchor + kAnchor);
        if (at == song.begin() + std::ptrdiff_t(to)) {
            course.strayBlocks += placed;
            continue;
        }
        const std::size_t songAt = std::size_t(at - song.begin());
        lastOffset = long(i) - long(songAt);
        if (!placed)
            firstOffset = lastOffset;
        placed = true;
        songNext = songAt + kAnchor;
        course.songReached = songNext;
    }
    // The recording runs ahead of the song by the silence put in, behind it by what was lost.
    course.lost = long(silence) - (lastOffset - firstOffset);
    return course;
}

} // namespace pipewire
