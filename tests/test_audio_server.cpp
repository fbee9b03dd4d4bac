// The installed program playing through real sound servers the tests start themselves: a private
// PipeWire (the program's PipeWire backend) and a private PulseAudio daemon (its PulseAudio
// backend), each chosen by the program's own order of backends. A whole song bit-exact, pause and
// resume with the stream corked meanwhile, a quit that fades out, a default-sink switch, a server
// restart, a program started before the server; and the output core of this process on each
// server, whose render thread alone runs real-time. The table's fixture: tests/servers/
// audio_server.h; its timed presses: test_audio_server_presses.cpp. Test thread; a render slice:
// the render thread.
#include "platform/audio/output/OutputCore.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "tests/servers/audio_server.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace servers;
namespace fs = std::filesystem;
using e2e::Frames;
using e2e::Program;
using e2e::runOutput;
using e2e::screenLine;
using e2e::writeWav;
using pipewire::Recording;
using Clock = std::chrono::steady_clock;

// The device period the player's log gave, 0 when it gave none.
std::size_t devicePeriod(const std::string &log, const Kind &kind) {
    const std::string line = deviceLine(kind);
    const std::size_t at = log.find(line);
    return at == std::string::npos ? 0 : std::strtoul(log.c_str() + at + line.size(), nullptr, 10);
}

// The song frames a placed recording reached.
std::size_t songEnd(const std::vector<pipewire::Stretch> &stretches) {
    return stretches.empty()
               ? 0
               : stretches.back().songBegin + stretches.back().end - stretches.back().begin;
}

// A song of a minute, cut from the bundle's and encoded again, with mpg123's decoding of it: long
// enough that refills run in real time (the first fill holds 47 s), short enough for the suite.
const e2e::CutSong &shortSong() {
    static Scratch scratch;
    static const e2e::CutSong song = e2e::cutSong(scratch, TIDEWELL_SONG, "minute", 0, 2300);
    return song;
}

// One whole play of the minute's song through the server, recorded at the sink's monitor: empty
// when it was heard bit-exact with no dropout, else what went wrong.
std::string playWholeSongOnce(AudioServer &test, const fs::path &prefix, const std::string &file) {
    const Frames &song = shortSong().frames;
    Recording recording(*test.server, "tw_null", test.scratch.file(file));
    auto player = test.startPlayer(prefix.string());
    if (!player->waitForErr("Audio output: " + deviceLine(test.kind()), 10 * kSecond))
        return "no device line: " + runOutput(*player);
    if (!recording.grow(4410, 10 * kSecond))
        return "parec records nothing";
    player->send(" ");
    pause(*player, 2 * kSecond);

    // While it plays: the stream as the desktop shows it, and a real-time render thread.
    const std::string inputs = test.sinkInputs();
    for (const char *property :
         {"application.name = \"Tidewell\"", "application.icon_name = \"org.tidewell.Tidewell\"",
          "media.role = \"music\"", "media.name = \"Midnight Ride\"", "Corked: no"})
        EXPECT_NE(inputs.find(property), std::string::npos) << property << " in\n" << inputs;
    const std::string classes =
        test.server->run("ps -L -o cls= -p " + std::to_string(player->pid()) + " | sort -u");
    EXPECT_NE(classes.find("FF"), std::string::npos) << "no SCHED_FIFO thread: " << classes;

    if (!player->waitForErr("End of Song", 120 * kSecond))
        return "no end of song: " + runOutput(*player);
    EXPECT_TRUE(recording.grow(44100, 10 * kSecond));
    test.quit(*player);
    EXPECT_EQ(e2e::occurrences(player->err(), "interuption"), 0u) << runOutput(*player);
    const Frames heard = recording.stop();
    const e2e::SongInCapture found = e2e::findSong(heard, song);
    if (found.exact)
        return "";
    std::string problem;
    const auto stretches = pipewire::placeInSong(heard, song, 0, problem);
    return found.problem + "; " + std::to_string(stretches.size()) +
           " stretches of sound (one per dropout more than one)" +
           (stretches.size() > 1
                ? ", the first dropout at recording frame " + std::to_string(stretches[0].end)
                : std::string()) +
           (problem.empty() ? "" : "; " + problem);
}

// A whole song with no dropout, heard with no other client holding the sink at a short latency.
// A virtual machine's host may stop a virtual CPU for 50 to 120 ms now and then, which a short
// period cannot ride out: a play with dropouts is said and played again, and the test fails when
// the second play drops too (a fault of the output drops in both).
TEST_P(AudioServer, PlaysAWholeSongBitExactWithoutDropouts) {
    ASSERT_FALSE(shortSong().frames.empty()) << "mpg123 or lame could not cut the song";
    const fs::path prefix = scratch.installCopy(installedPrefix);
    fs::copy_file(shortSong().path, prefix / "share/tidewell/midnight-ride.mp3",
                  fs::copy_options::overwrite_existing);
    const std::string first = playWholeSongOnce(*this, prefix, "song.raw");
    if (first.empty())
        return;
    std::printf("The first play was not heard whole (%s): playing the song again\n", first.c_str());
    RecordProperty("first_play", first);
    EXPECT_EQ(playWholeSongOnce(*this, prefix, "song-again.raw"), "") << "first play: " << first;
}

// Paused, the stream is corked (PipeWire: inactive), so the server may idle the sink; nothing of
// the song is lost or repeated by it.
TEST_P(AudioServer, PauseAndResumeLoseAndRepeatNothingAndCorkTheStream) {
    Recording recording(*server, "tw_null", scratch.file("pauses.raw"));
    auto player = startPlayer();
    ASSERT_TRUE(recording.grow(4410, 10 * kSecond));
    player->send(" ");
    for (int round = 0; round < 2; ++round) {
        pause(*player, 2 * kSecond);
        player->send(" ");
        pause(*player, kSecond / 2);
        EXPECT_NE(sinkInputs().find("Corked: yes"), std::string::npos) << sinkInputs();
        player->send(" ");
    }
    pause(*player, 2 * kSecond);
    quit(*player);
    std::string problem;
    const auto stretches = pipewire::placeInSong(recording.stop(), referenceSong(), 0, problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(pipewire::pausesBetween(stretches, 44100 / 4), 2u)
        << "the two pauses of half a second";
    EXPECT_GT(songEnd(stretches), 5u * 44100) << "about six seconds played";
}

// A quit while the song plays fades out over the pause's ramp before the stream goes: its last
// steps are no larger than the song's own.
TEST_P(AudioServer, AQuitWhilePlayingFadesOut) {
    Recording recording(*server, "tw_null", scratch.file("quit.raw"));
    auto player = startPlayer();
    ASSERT_TRUE(recording.grow(4410, 10 * kSecond));
    player->send(" ");
    pause(*player, 3 * kSecond);
    quit(*player);
    ASSERT_TRUE(recording.grow(22050, 10 * kSecond));
    const Frames heard = recording.stop();
    std::size_t last = heard.size();
    while (last > 0 && heard[last - 1] == 0)
        --last;
    ASSERT_GT(last, 44100u) << "nothing was heard";
    const Frames &song = referenceSong();
    const int own = largestStep(song, 0, 30 * 44100);
    const int atTheEnd = largestStep(heard, last - 441, last);
    std::printf("The quit's largest step: %d, %.2f times the song's own (%d)\n", atTheEnd,
                double(atTheEnd) / own, own);
    EXPECT_LE(atTheEnd, 3 * own) << "the song's largest step is " << own;
}

TEST_P(AudioServer, FollowsTheDefaultSinkWhilePlaying) {
    Recording recording(*server, "tw_other", scratch.file("other.raw"));
    auto player = startPlayer();
    player->send(" ");
    pause(*player, 2 * kSecond);
    const std::size_t recordedBefore = recording.frames();
    ASSERT_EQ(server->run("pactl set-default-sink tw_other && echo done"), "done\n");
    ASSERT_TRUE(recording.grow(2 * 44100, 10 * kSecond));
    EXPECT_TRUE(player->waitForErr("Audio output: the default output changed: " +
                                       deviceLine(kind(), "Tidewell other sink"),
                                   5 * kSecond))
        << runOutput(*player);
    quit(*player);
    const Frames heard = recording.stop();
    // Past the move itself, a second on the new sink is the song, on from where it was.
    const std::size_t first = e2e::firstSound(heard);
    ASSERT_LT(first, heard.size()) << "the other sink stayed silent";
    std::printf("The new default sink sounded %.0f ms after the switch (an upper bound: the "
                "recorder's latency is in it)\n",
                (double(first) - double(recordedBefore)) * 1000 / 44100);
    EXPECT_LT(first, recordedBefore + 44100) << "the other sink sounded within a second";
    const std::size_t from = first + 22050;
    ASSERT_GE(heard.size(), from + 44100);
    const Frames &song = referenceSong();
    const auto at = std::search(song.begin(), song.end(), heard.begin() + std::ptrdiff_t(from),
                                heard.begin() + std::ptrdiff_t(from + 44100));
    ASSERT_NE(at, song.end()) << "a second on the new sink is not the song's frames in order";
    EXPECT_GT(std::size_t(at - song.begin()), 2u * 44100) << "the song went on, it did not restart";
}

TEST_P(AudioServer, AServerRestartInterruptsAndTheSongHoldsItsPlace) {
    auto player = startPlayer();
    Frames before, after;
    {
        Recording recording(*server, "tw_null", scratch.file("before.raw"));
        ASSERT_TRUE(recording.grow(4410, 10 * kSecond));
        player->send(" ");
        pause(*player, 3 * kSecond);
        ASSERT_TRUE(server->stop());
        before = recording.stop();
    }
    ASSERT_TRUE(player->waitForErr("begin interuption", 5 * kSecond)) << runOutput(*player);
    // Held silent for a while: the song must not run on meanwhile.
    pause(*player, 3 * kSecond);
    ASSERT_TRUE(server->start());
    const auto back = Clock::now();
    Recording recording(*server, "tw_null", scratch.file("after.raw"));
    ASSERT_TRUE(player->waitForErr("end interuption", 5 * kSecond)) << runOutput(*player);
    const double seconds = std::chrono::duration<double>(Clock::now() - back).count();
    std::printf("Sound came back %.2f s after the server\n", seconds);
    EXPECT_LT(seconds, 1.5) << "sound came back " << seconds << " s after the server";
    EXPECT_NE(player->err().find("Audio output: playing again: " + std::string(kind().stream)),
              std::string::npos)
        << runOutput(*player);
    ASSERT_TRUE(recording.grow(2 * 44100, 10 * kSecond));
    quit(*player);
    after = recording.stop();

    std::string problem;
    const auto first = pipewire::placeInSong(before, referenceSong(), 0, problem);
    ASSERT_FALSE(first.empty()) << problem;
    const std::size_t stoppedAt = songEnd(first);
    // Placed freely: the few frames lost with the server are measured below.
    const auto second = pipewire::placeInSong(after, referenceSong(), stoppedAt, problem, true);
    ASSERT_FALSE(second.empty()) << problem;
    EXPECT_GE(second.front().songBegin, stoppedAt) << "song frames repeated after the restart";
    // Only what was on its way when the server went is missing: the device's buffer (two periods
    // at most), within 4096 frames the server's quantum, and what it held for the recorder. Half
    // a second or so, not the 3 s of the interruption.
    const std::size_t period = devicePeriod(player->err(), kind());
    ASSERT_GT(period, 0u) << runOutput(*player);
    EXPECT_LE(second.front().songBegin - stoppedAt,
              2 * period + 4096 + pipewire::kRecorderLatencyFrames)
        << "stopped at song frame " << stoppedAt << ", resumed at " << second.front().songBegin
        << " with a device period of " << period << " frames";
}

// Every process of the server stopped for five seconds, as a machine that hangs stops them: the
// player stays on the PipeWire stream it had, rather than opening again (and coming back through
// the Pulse server once that answers), and the song sounds on from where it stopped within half a
// second of the server's return, by the wall clock.
TEST_P(AudioServer, AServerStalledForFiveSecondsPlaysOnOnItsOwnStream) {
    if (kind().pulse)
        GTEST_SKIP() << "PipeWire's own protocol beside its Pulse server";
    auto &pipeWire = static_cast<pipewire::Server &>(*server);
    Recording recording(*server, "tw_null", scratch.file("stall.raw"));
    pipewire::CycleRecording cycles(*server, "tw_null");
    auto player = startPlayer();
    ASSERT_TRUE(recording.grow(4410, 10 * kSecond));
    player->send(" ");
    pause(*player, 3 * kSecond);
    const auto frozen = Clock::now();
    ASSERT_TRUE(pipeWire.freeze());
    pause(*player, 5 * kSecond);
    const auto thawed = Clock::now();
    ASSERT_TRUE(pipeWire.thaw());
    // On its return the server runs the cycles of the stall's five seconds back to back, within a
    // few milliseconds, and then one each 46 ms again: too close together for any client to fill
    // or read more than some of them. A recording holds them as silence (cycles the stream missed)
    // and as song frames lost (cycles it filled that the recorder missed): parec's recording fills
    // faster than real time, and the song's going on is shown over the wall clock's seconds.
    ASSERT_TRUE(recording.grow(4 * 44100, 10 * kSecond));
    pause(*player, 3 * kSecond);
    EXPECT_EQ(pipewire::clientsOf(*server, player->pid()), std::vector<std::string>{"native"})
        << server->run("pw-cli ls Client");
    quit(*player);
    const std::string log = player->err();
    EXPECT_EQ(log.find("Audio output: the device was lost"), std::string::npos) << log;
    const std::size_t device = log.rfind(", device \"");
    ASSERT_NE(device, std::string::npos) << runOutput(*player);
    const std::size_t line = log.rfind('\n', device) + 1;
    EXPECT_NE(log.substr(line, device - line).find("PipeWire stream"), std::string::npos)
        << runOutput(*player);

    // The song again, for a second without a gap, in the cycles that came on time after the
    // thaw: the time it came is when it was heard, or a cycle or two later (the recorder's wake,
    // and a first cycle on time that came too close to the catch-up to be told from it).
    const Frames timed = cycles.stop();
    const std::size_t onTime = cycles.firstOnTimeAfter(thawed, std::chrono::milliseconds(20));
    const std::size_t back = pipewire::soundHeldFrom(timed, onTime, 44100);
    ASSERT_LT(back + 256, timed.size()) << "no second of sound after the stall";
    const Frames &song = referenceSong();
    EXPECT_NE(std::search(song.begin(), song.end(), timed.begin() + std::ptrdiff_t(back),
                          timed.begin() + std::ptrdiff_t(back + 256)),
              song.end())
        << "the sound after the stall is not the song";
    const double seconds = std::chrono::duration<double>(cycles.cameAt(back) - thawed).count();
    const pipewire::SongCourse course = pipewire::courseInSong(recording.stop(), song);
    std::printf("After the stall: the song sounded again %.0f ms after the server's return; in "
                "parec's recording, the longest silence %.0f ms, %ld song frames lost, %zu blocks "
                "not in the song\n",
                seconds * 1000, double(course.longestSilence) * 1000 / 44100, course.lost,
                course.strayBlocks);
    EXPECT_LE(seconds, 0.5) << "the song sounded again " << seconds << " s after the server";
    EXPECT_GT(course.songReached, 5u * 44100) << "the song went on after the stall";
    EXPECT_GE(course.lost, -long(2 * pipewire::kRampFrames)) << "song frames repeated";
    EXPECT_LE(course.strayBlocks, 4u) << "sound that is not the song in order";
    // The song frames lost went into the catch-up's cycles that the stream filled and parec's
    // stream missed: from a third of a second to over one on a busy machine, at most a cycle's
    // worth for each of the stall's. More would be a song that ran on through the stall.
    const long stallFrames = long(std::chrono::duration<double>(thawed - frozen).count() * 44100);
    EXPECT_LT(course.lost, stallFrames) << "song frames lost after the stall";
}

// The program, started while no server runs, plays silently and moves to the server once it is
// there.
TEST_P(AudioServer, AProgramStartedBeforeTheServerMovesToItWithinTwoSeconds) {
    ASSERT_TRUE(server->stop());
    Program player(installedPrefix + "/bin/tidewell", playerEnvironment(*server));
    ASSERT_TRUE(player.waitForOut(screenLine, 60 * kSecond)) << runOutput(player);
    ASSERT_NE(player.err().find("No audio output device could be opened"), std::string::npos)
        << runOutput(player);
    pause(player, 2 * kSecond);

    ASSERT_TRUE(server->start());
    const auto up = Clock::now();
    Recording recording(*server, "tw_null", scratch.file("later.raw"));
    ASSERT_TRUE(player.waitForErr("Audio output: a sound server appeared", 5 * kSecond))
        << runOutput(player);
    const double seconds = std::chrono::duration<double>(Clock::now() - up).count();
    EXPECT_LT(seconds, 2.0);
    EXPECT_EQ(e2e::occurrences(player.err(), "a sound server appeared"), 1u);
    ASSERT_TRUE(recording.grow(4410, 10 * kSecond));
    player.send(" ");
    pause(player, 3 * kSecond);
    player.send("q");
    EXPECT_EQ(player.waitForExit(30 * kSecond), 0) << runOutput(player);
    std::string problem;
    const auto stretches = pipewire::placeInSong(recording.stop(), referenceSong(), 0, problem);
    EXPECT_EQ(problem, "");
    ASSERT_FALSE(stretches.empty());
    EXPECT_EQ(pipewire::pausesBetween(stretches, 44100 / 4), 0u);
    EXPECT_GT(songEnd(stretches), 2u * 44100) << "the song from its start, on the server";
}

// Whether a thread of this process goes by the name.
bool threadOfProcessRuns(const std::string &name) {
    for (const auto &task : fs::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::ifstream(task.path() / "comm") >> comm;
        if (comm == name)
            return true;
    }
    return false;
}

// The output core of this process on the server's backend: its render thread runs real-time, at
// SCHED_FIFO 20 where the process may set that itself, and no other thread of the process does:
// neither the backend's loop thread, which no period waits for, nor a thread that started while
// the backend opened. The log says the render thread runs at normal priority only when it does.
TEST_P(AudioServer, OnlyTheOutputsRenderThreadRunsRealtime) {
    server->enterEnvironment();
    const std::string backend = kind().pulse ? "pulse" : "pipewire";
    setenv("TIDEWELL_OUTPUT", backend.c_str(), 1);
    bool mayRaise = false;
    std::thread([&] {
        const sched_param param{20};
        mayRaise = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }).join();
    testing::internal::CaptureStderr();

    // The open runs on the core's opener thread: a thread of the test's starts once the backend's
    // loop thread is there, while the open waits for the server.
    TwOutputBeginAhead();
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!threadOfProcessRuns("tw-" + backend) && Clock::now() < until)
        std::this_thread::yield();
    std::atomic<pid_t> otherThread{0};
    std::promise<void> done;
    std::thread other([&, ended = done.get_future()] {
        otherThread = gettid();
        ended.wait();
    });
    static std::atomic<pid_t> renderThread;
    renderThread = 0;
    TwOutputClient client;
    client.format = TwSystemPCMFormat();
    client.sliceFrames = 128;
    client.renderSlice = [](void *, uint8_t *, UInt32) {
        if (renderThread == 0)
            renderThread = gettid();
        return false;
    };
    TwOutput *output = TwOutputCreate(client);
    TwOutputStart(output);
    while (renderThread == 0 && Clock::now() < until)
        RunLoopRunFor(20);
    EXPECT_NE(renderThread, 0) << "no slice was rendered";

    const std::string threads =
        server->run("ps -L -o tid=,cls=,rtprio= -p " + std::to_string(getpid()));
    std::istringstream lines(threads);
    std::string realtime, otherClass;
    for (std::string tid, cls, priority; lines >> tid >> cls >> priority;) {
        if (tid == std::to_string(otherThread))
            otherClass = cls;
        if (cls == "FF" || cls == "RR")
            realtime += (tid == std::to_string(renderThread) ? "render " : "other ") + cls + " " +
                        priority + "; ";
    }
    EXPECT_EQ(otherClass, "TS") << threads;
    if (mayRaise) {
        EXPECT_EQ(realtime, "render FF 20; ") << threads;
    } else {
        EXPECT_EQ(realtime.find("other"), std::string::npos) << threads;
    }
    TwOutputDestroy(output);
    done.set_value();
    other.join();
    LogFlush();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(std::string("Audio output: ") + kind().stream), std::string::npos) << log;
    if (mayRaise) {
        EXPECT_EQ(log.find("the render thread runs at normal priority"), std::string::npos) << log;
    }
}

// Another client's stream playing beside the player is heard exact, not a frame lost, while the
// player starts, plays, pauses and resumes: the player never makes the graph drop a cycle of
// another stream (a fall of the quantum does on PipeWire). The player's song is digital silence,
// so that the sink's monitor holds the other stream alone.
TEST_P(AudioServer, AnotherClientsStreamPlaysOnExactWhileThePlayerStartsPlaysAndPauses) {
    if (kind().pulse)
        GTEST_SKIP() << "the quantum is PipeWire's graph's";
    Frames other(12 * 44100);
    uint32_t seed = 12345;
    for (auto &frame : other) {
        seed = seed * 1664525 + 1013904223;
        frame = (((seed >> 8) & 0x3fff) | 0x100) * 0x10001u; // loud enough, never zero
    }
    const std::string otherPath = scratch.file("other.wav");
    ASSERT_TRUE(writeWav(otherPath, other));
    const fs::path prefix = scratch.installCopy(installedPrefix);
    ASSERT_TRUE(
        writeWav((prefix / "share/tidewell/midnight-ride.mp3").string(), Frames(30 * 44100, 0)));

    Recording recording(*server, "tw_null", scratch.file("beside.raw"));
    ASSERT_TRUE(recording.grow(4410, 10 * kSecond)) << "parec records nothing";
    std::string playing =
        server->run("setsid pw-play '" + otherPath + "' >/dev/null 2>&1 & echo $!");
    playing.erase(playing.find_last_not_of(" \n") + 1);
    ASSERT_FALSE(playing.empty());
    ASSERT_TRUE(recording.grow(44100, 10 * kSecond));
    auto player = startPlayer(prefix.string());
    ASSERT_TRUE(player->waitForErr("Audio output: " + deviceLine(kind()), 10 * kSecond))
        << runOutput(*player);
    for (const char *press : {" ", " ", " ", " "}) {
        pause(*player, 1500);
        player->send(press);
    }
    pause(*player, 1000);
    quit(*player);
    // The other stream plays to its end, then a second of silence.
    // (Its zombie counts as ended: nothing here may reap it.)
    server->run("while ps -o stat= -p " + playing + " | grep -qv Z; do sleep 0.1; done");
    ASSERT_TRUE(recording.grow(44100, 10 * kSecond));
    // Every frame of it in order from its first, but for the last two cycles, which pw-play may
    // cut as it drains.
    const Frames heard = recording.stop();
    const auto first = std::find_if(heard.begin(), heard.end(), [](uint32_t f) { return f != 0; });
    const std::size_t start = std::size_t(first - heard.begin());
    const std::size_t checked = other.size() - 4096;
    ASSERT_GE(heard.size(), start + checked) << "the recording ends before the other stream";
    const auto differs = std::mismatch(other.begin(), other.begin() + std::ptrdiff_t(checked),
                                       heard.begin() + std::ptrdiff_t(start));
    EXPECT_EQ(differs.first, other.begin() + std::ptrdiff_t(checked))
        << "the other stream's frame " << differs.first - other.begin()
        << " is lost or changed (a dropped cycle)\n"
        << runOutput(*player);
}

INSTANTIATE_TEST_SUITE_P(Servers, AudioServer,
                         testing::Values(Kind{"pipewire", false, "PipeWire stream"},
                                         Kind{"pulseaudio", true, "PulseAudio stream"}),
                         [](const testing::TestParamInfo<Kind> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
