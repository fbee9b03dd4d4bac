// The installed program's presses through the tests' sound servers, timed: rows of the server
// suite's table (tests/servers/audio_server.h). How soon a pause is heard, with no click at its
// cut nor at the resume's, nothing lost or repeated, the position the player controls give while
// paused, and a resume on a stream opened while paused. Test thread, and a thread of its own that
// stamps the recording's growth.
#include "tests/servers/audio_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace servers;
using Clock = std::chrono::steady_clock;

// When the frames of a recording arrived: its length, looked at every millisecond until stopped.
class Arrivals {
  public:
    explicit Arrivals(const pipewire::Recording &recording)
        : thread_([this, &recording] {
              while (!done_.load()) {
                  const auto now = Clock::now();
                  const std::uintmax_t frames = recording.frames();
                  if (looks_.empty() || looks_.back().second != frames)
                      looks_.emplace_back(now, frames);
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~Arrivals() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // Once stopped: when the frame was first seen, within a millisecond after it came.
    Clock::time_point arrivalOf(std::uintmax_t frame) const {
        const auto look = std::find_if(looks_.begin(), looks_.end(),
                                       [frame](const auto &l) { return l.second > frame; });
        return look == looks_.end() ? Clock::time_point::max() : look->first;
    }

  private:
    std::atomic<bool> done_{false};
    std::vector<std::pair<Clock::time_point, std::uintmax_t>> looks_; // the thread's until stopped
    std::thread thread_;
};

// The position the player controls give, in frames; -1 when they give none.
long positionFrames(const AnyServer &server) {
    const std::string reply =
        server.run("gdbus call --session --dest org.mpris.MediaPlayer2.tidewell --object-path "
                   "/org/mpris/MediaPlayer2 --method org.freedesktop.DBus.Properties.Get "
                   "org.mpris.MediaPlayer2.Player Position");
    const std::size_t at = reply.find("int64 ");
    return at == std::string::npos
               ? -1
               : long(std::strtoll(reply.c_str() + at + 6, nullptr, 10) * 44100 / 1000000);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

constexpr int kPauses = 12;
// The 20 ms a pause is heard in is the benchmarks' (bench/bench_server.py, bench/bench_pulse.py,
// on a quiet machine); here, beside the whole suite, the bound is what a queue played out before
// its silence (70 ms and more) cannot meet.
constexpr double kMedianMs = 45;
// A step this small (-50 dB) is no click, however quiet the song is about it.
constexpr int kQuietStep = 100;

// How loud the first 2 ms of sound from the recording frame `onset` are against the song's own
// frames from `songAt`: about 0.04 on the pause's ramp, 1 for a sound that does not fade in.
double onsetLoudness(const Frames &heard, std::size_t onset, std::size_t songAt) {
    double sound = 0, own = 0;
    for (std::size_t k = 0; k < 88 && onset + k < heard.size(); ++k)
        for (int shift : {0, 16}) {
            sound += std::abs(int16_t(heard[onset + k] >> shift));
            own += std::abs(int16_t(referenceSong()[songAt + k] >> shift));
        }
    return own > 0 ? sound / own : 0;
}

// The song's own largest step over the 20 ms about a song frame, or kQuietStep if larger.
int ownStepAbout(std::size_t at) {
    const std::size_t from = at - std::min<std::size_t>(at, 441);
    return std::max(kQuietStep, largestStep(referenceSong(), from, at + 441));
}

// A pause is heard soon after the press: on the PulseAudio daemon, whose backend fades out from
// the server's read index, the first frame of its silence reaches the sink soon after it
// (the median of several, an upper bound: to when the recording was seen to hold that frame; on
// PipeWire parec's pieces come through pipewire-pulse at its own pace, too late to time a press).
// On either, the step at each cut is no larger than three times the song's own largest, nor than
// three times the song's own largest about the same place (a cut without a fade would be), and so
// at each resume; nothing is lost or repeated, and while paused the player controls give the
// position of what was heard.
TEST_P(AudioServer, APauseIsHeardSoonWithoutAClickAndTheSongGoesOnWhereItWasHeard) {
    pipewire::Recording recording(*server, "tw_null", scratch.file("presses.raw"));
    auto player = startPlayer();
    ASSERT_TRUE(recording.grow(4410, 10 * kSecond));
    Arrivals arrivals(recording);
    player->send(" ");
    std::vector<Clock::time_point> pauses;
    std::vector<long> positions;
    for (int k = 0; k < kPauses; ++k) {
        pause(*player, 600 + 7 * k); // the presses fall at every phase of the sink's reads
        pauses.push_back(Clock::now());
        player->send(" ");
        pause(*player, 300);
        positions.push_back(positionFrames(*server));
        pause(*player, 100);
        player->send(" ");
    }
    pause(*player, 700);
    quit(*player);
    arrivals.stop();

    std::string problem;
    const Frames heard = recording.stop();
    const auto stretches = pipewire::placeInSong(heard, referenceSong(), 0, problem);
    ASSERT_EQ(problem, "");
    std::vector<std::size_t> before; // the stretch of sound before each pause
    for (std::size_t k = 1; k < stretches.size(); ++k)
        if (stretches[k].begin - stretches[k - 1].end >= 44100 / 10)
            before.push_back(k - 1);
    ASSERT_EQ(before.size(), std::size_t(kPauses)) << "a silence for each pause";

    const int own = largestStep(referenceSong(), 0, 30 * 44100);
    std::vector<double> delays;
    int atCuts = 0, atResumes = 0;
    double nearCuts = 0, nearResumes = 0; // the largest ratio to the song's own about the place
    double loudestOnset = 0;
    long positionOff = 0;
    for (int k = 0; k < kPauses; ++k) {
        const pipewire::Stretch &sound = stretches[before[k]], &next = stretches[before[k] + 1];
        delays.push_back(
            std::chrono::duration<double, std::milli>(arrivals.arrivalOf(sound.end) - pauses[k])
                .count());
        // The song frame after the last one heard.
        const std::size_t heardTo = sound.songBegin + sound.end - sound.begin;
        const int cut = largestStep(heard, sound.end - 441, sound.end);
        const int resume = largestStep(heard, next.begin, next.begin + 441);
        atCuts = std::max(atCuts, cut);
        atResumes = std::max(atResumes, resume);
        nearCuts = std::max(nearCuts, double(cut) / ownStepAbout(heardTo));
        nearResumes = std::max(nearResumes, double(resume) / ownStepAbout(next.songBegin));
        loudestOnset = std::max(loudestOnset, onsetLoudness(heard, next.begin, next.songBegin));
        // Against the position: within the fade's frames, whose last may be too quiet to hear.
        if (std::abs(positions[k] - long(heardTo)) > std::abs(positionOff))
            positionOff = positions[k] - long(heardTo);
    }
    if (kind().pulse) {
        std::printf("Press to silence at the sink, an upper bound: median %.1f ms, worst %.1f ms, "
                    "over %d pauses\n",
                    median(delays), *std::max_element(delays.begin(), delays.end()), kPauses);
        EXPECT_LE(median(delays), kMedianMs) << "a pause heard late";
    }
    std::printf("The largest step at a cut %d, at a resume %d (%.2f and %.2f times the song's own, "
                "%d; at most %.2f and %.2f times its own about the place); the first 2 ms of a "
                "resume at most %.2f times as loud as the song's; the position while paused %ld "
                "frames from what was heard, at most\n",
                atCuts, atResumes, double(atCuts) / own, double(atResumes) / own, own, nearCuts,
                nearResumes, loudestOnset, positionOff);
    EXPECT_LE(atCuts, 3 * own) << "a click at a pause's cut";
    EXPECT_LE(atResumes, 3 * own) << "a click at a resume";
    EXPECT_LE(nearCuts, 3.0) << "a click at a pause's cut";
    EXPECT_LE(nearResumes, 3.0) << "a click at a resume";
    EXPECT_LE(loudestOnset, 0.25) << "a resume that does not fade in";
    EXPECT_LE(std::abs(positionOff), long(pipewire::kRampFrames) / 2)
        << "the position while paused is off what was heard";
}

// The server restarted while the song is paused: the player opens a new stream, which has taken
// nothing back, and the resume fades in on it as a resume on the old one would. Of the song only
// what the old stream held back is missing, nothing is repeated.
TEST_P(AudioServer, AResumeOnAStreamOpenedWhilePausedFadesIn) {
    auto player = startPlayer();
    Frames before, after;
    {
        pipewire::Recording recording(*server, "tw_null", scratch.file("before.raw"));
        ASSERT_TRUE(recording.grow(4410, 10 * kSecond));
        player->send(" ");
        pause(*player, 2 * kSecond);
        player->send(" ");
        pause(*player, kSecond / 2);
        ASSERT_TRUE(server->stop());
        before = recording.stop();
    }
    ASSERT_TRUE(player->waitForErr("begin interuption", 5 * kSecond)) << runOutput(*player);
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(player->waitForErr("end interuption", 5 * kSecond)) << runOutput(*player);
    pipewire::Recording recording(*server, "tw_null", scratch.file("after.raw"));
    ASSERT_TRUE(recording.grow(4410, 10 * kSecond));
    player->send(" ");
    pause(*player, 2 * kSecond);
    quit(*player);
    after = recording.stop();

    std::string problem;
    const auto heard = pipewire::placeInSong(before, referenceSong(), 0, problem);
    ASSERT_FALSE(heard.empty()) << problem;
    const std::size_t heardTo = heard.back().songBegin + heard.back().end - heard.back().begin;
    const auto again = pipewire::placeInSong(after, referenceSong(), heardTo, problem, true);
    ASSERT_FALSE(again.empty()) << problem;
    const std::size_t onset = again.front().begin, resumedAt = again.front().songBegin;
    const double step = double(largestStep(after, onset, onset + 441)) / ownStepAbout(resumedAt);
    const double loudness = onsetLoudness(after, onset, resumedAt);
    std::printf(
        "Paused at song frame %zu, resumed at %zu on the new stream; the step at the resume "
        "%.2f times the song's own about the place, its first 2 ms %.2f times as loud\n",
        heardTo, resumedAt, step, loudness);
    EXPECT_LE(step, 3.0) << "a click at the resume";
    EXPECT_LE(loudness, 0.25) << "the resume does not fade in";
    EXPECT_GE(resumedAt, heardTo) << "song frames repeated";
    EXPECT_LE(resumedAt - heardTo, std::size_t(44100 / 10)) << "more lost than a stream holds";
}

} // namespace
