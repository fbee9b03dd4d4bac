// The desktop's player controls: MPRIS 2 on the session bus, so that media keys and the desktop's
// media controls reach the program. One more sender of the control's action; the state is read
// from the player on the main loop. Main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The song as the controls name it.
struct PlayerControlsSong {
    std::string title;
    std::optional<std::string> artist;
    // The song's length in frames at 44,100 Hz; negative when it is not known.
    int64_t frames = -1;
};

// The player's state, read on the main loop.
struct PlayerControlsState {
    bool isPlaying = false;
    bool songFinished = false;
    // Frames rendered since the song was loaded.
    uint64_t framesPlayed = 0;
};

struct PlayerControlsPlayer {
    // Reads the player's state; called on the main loop only.
    std::function<PlayerControlsState()> state;
    // The control's action: toggles between playing and paused.
    std::function<void()> press;
    // Optional: told each state that differs from the one before (the first too), on the main
    // loop, as soon as the controls see it: after a press, and at the song's end within the
    // looks that follow a playing song.
    std::function<void(const PlayerControlsState &)> changed;
};

// MPRIS's playback status for a state: "Paused" until played, "Playing", "Paused", and "Stopped"
// once the song has ended.
const char *PlayerControlsPlaybackStatus(const PlayerControlsState &state);

// MPRIS's position in microseconds: the frames played, never past the song's length (the output
// goes on counting the silence it renders after the end); the length itself once the song has
// ended. Rounded down, and held at INT64_MAX where the frames come to more.
int64_t PlayerControlsPosition(const PlayerControlsState &state, const PlayerControlsSong &song);

// A resource's name in words, for a song without a title: "low-tide" is "Low Tide".
std::string PlayerControlsNameInWords(const std::string &resourceName);

// Starts the controls once: exports the player and takes the bus name
// org.mpris.MediaPlayer2.tidewell, or org.mpris.MediaPlayer2.tidewell.instance<pid> when another
// instance has it; follows the state on the main loop from then on, keeping the session from
// suspending while the song plays. Without a session bus it says so in one log line, and the
// rest runs as before.
void PlayerControlsStart(PlayerControlsSong song, PlayerControlsPlayer player);

// Every action of the screen, from any sender, ends here: the state may have changed. Main thread.
void PlayerControlsActionSent();
