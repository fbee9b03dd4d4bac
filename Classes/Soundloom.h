// Soundloom, the playback engine: prepares the audio session, builds and starts the one-node
// output graph, renders its slices from the song source and keeps the song's play state.
// Threads: main (everything but the render callback), render (audioOutputCallback).
#pragma once

#include "platform/audio/AudioGraph.h"
#include "platform/audio/AudioSession.h"
#include "platform/audio/CoreAudioTypes.h"
#include "platform/audio/FadeRamp.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class Reelstore;

// Render thread. Fills one slice from the engine (inRefCon) one sample at a time (scaled while a
// pause or a resume fades), counts the frames the song source gave if the engine is playing, logs
// the underrun report when it is due and marks the song finished once the count reaches its
// length; noErr.
OSStatus audioOutputCallback(void *inRefCon, AudioUnitRenderActionFlags *ioActionFlags,
                             const AudioTimeStamp *inTimeStamp, UInt32 inBusNumber,
                             UInt32 inNumberFrames, AudioBufferList *ioData) TW_RENDER_NONBLOCKING;
// Main loop. Logs the beginning and the end of an interruption.
void sessionInterruptionListener(void *inClientData, UInt32 inInterruption);
// Main loop. Prints "property listener" for every route change.
void sessionPropertyListener(void *inClientData, AudioSessionPropertyID inID, UInt32 inDataSize,
                             const void *inData);

class Soundloom {
  public:
    // Made with std::make_shared<Soundloom>(): every field starts zero, false or null.
    Soundloom() = default;
    Soundloom(const Soundloom &) = delete;
    Soundloom &operator=(const Soundloom &) = delete;

    // Main thread, from initAudioGraph. Initializes and activates the audio session.
    void setupAudioSession();
    // Main thread, once, after loadFile. Builds, initializes and starts the output graph.
    void initAudioGraph();
    // Main thread, before initAudioGraph; a song source must be attached. Opens the song and
    // resets the song's counters.
    void loadFile(const std::optional<std::string> &filePath);
    // Main thread. The control: toggles between playing and paused, nothing once finished. A
    // pause fades the output out before the graph stops (waiting at most kFadeWaitMs for it); the
    // resume that follows fades in. An output that fades its stops itself is stopped at once and
    // fades both. The flags turn only while the graph is stopped.
    void playOrPause();
    // The last reference's thread (main). Stops and disposes of the graph, then lets the song
    // source go.
    ~Soundloom();

    // Any thread. The song source, without taking a reference (the render callback reads it once
    // per slice).
    Reelstore *reelstore() const { return reelstore_.get(); }
    // Main thread, while the graph is not running. Takes the new song source, then lets the old
    // one go.
    void setReelstore(std::shared_ptr<Reelstore> reelstore);
    // Any thread. The packetsPlayed property, sequentially consistent. The field keeps the
    // property's name, so its getter takes a get prefix; nothing in the program calls these two.
    uint64_t getPacketsPlayed() const { return packetsPlayed.load(std::memory_order_seq_cst); }
    void setPacketsPlayed(uint64_t value) { packetsPlayed.store(value, std::memory_order_seq_cst); }
    // Main thread. The frames of the song played so far: packetsPlayed less those that the output
    // holds back while paused, to play first at the resume.
    uint64_t packetsHeard() const;

    // The fades of a pause and of a resume: the output's ramp (FadeRamp.h), kRampFrames frames
    // (10 ms) from level 0 (silence) to kFullLevel (the song as it is).
    static constexpr int32_t kRampFrames = kTwRampFrames;
    static constexpr int32_t kFullLevel = kTwFullLevel;
    // Long enough for the fade to be rendered in the next device period (2048 frames, 46 ms, the
    // longest any sound device's output asks), short enough that a press with no output running
    // (or the silent output, whose wakes are further apart) is answered within a tenth of a
    // second.
    static constexpr int kFadeWaitMs = 80;
    // The gain of a ramp level, 0 at level 0 and 1 at kFullLevel.
    static float rampGain(int32_t level) { return TwRampGain(level); }
    // A sample at a ramp level, as the render callback scales it.
    static int16_t rampSample(int16_t sample, int32_t level) {
        return int16_t(std::lrintf(float(sample) * kTwRampGains[size_t(level)]));
    }

    // Logs the frames of silence rendered so far for want of samples, frames, as the underrun
    // report's line. The render thread, while playing: at the first underrun, then at most once
    // every kUnderrunReportFrames of output while more come; the main thread at a pause, with the
    // graph stopped, for those that came since the last line.
    [[gnu::noinline, gnu::cold]] void reportUnderruns(uint64_t frames);
    static constexpr uint32_t kUnderrunReportFrames = 44100;

  protected:
    AUGraph graph = nullptr;
    AudioUnit outputAudioUnit = nullptr;
    // The reelstore property's storage (the accessor has the property's name).
    std::shared_ptr<Reelstore> reelstore_;
    // The song's length in frames (the song source's count); negative when the packet reader
    // failed, and then only the song source's end finishes the song. Written before the graph
    // starts.
    int64_t packetCount = 0;

  public:
    // Frames taken from the song source on bus 0 while playing since loadFile; frames of silence
    // for want of samples, and those of a faded-out pause, do not count. Written by the render
    // callback.
    std::atomic<uint64_t> packetsPlayed{0};
    // The control's state. Written on the main thread, read once per slice by the render callback
    // (relaxed: it orders nothing else).
    std::atomic<bool> isPlaying{false};
    bool isSongLoaded = false;
    // Set by the render callback once packetsPlayed reaches a packetCount of 0 or more; cleared by
    // loadFile.
    std::atomic<bool> SongFinished{false};

  private:
    // Main thread: asks the render thread to fade out and waits until it has, or kFadeWaitMs.
    void fadeOut();
    // Render thread: a slice while the output fades or has faded out; the frames it pulled.
    [[gnu::noinline, gnu::cold]] UInt32 renderFading(Reelstore *source, int16_t *frameBuffer,
                                                     UInt32 frames) TW_RENDER_NONBLOCKING;

  protected:
    // The fade, beyond the fields above. pauseRequested: set by a pause while the graph runs,
    // read by the render thread at each slice. fadedOut: set by the render thread once the output
    // is silent. rampLevel: the render thread's while the graph runs, the main thread's while it
    // is stopped (the graph's stop and start order the two).
    std::atomic<bool> pauseRequested{false};
    std::atomic<bool> fadedOut{false};
    std::atomic<int32_t> rampLevel{kFullLevel};
    // The underrun report: the count its last line gave, and the frames played since (held at
    // kUnderrunReportFrames, so that the first underrun is logged at once). The render thread's
    // while the graph runs, the main thread's while it is stopped.
    uint64_t underrunFramesReported = 0;
    uint32_t framesSinceUnderrunReport = kUnderrunReportFrames;

    friend OSStatus audioOutputCallback(void *inRefCon, AudioUnitRenderActionFlags *ioActionFlags,
                                        const AudioTimeStamp *inTimeStamp, UInt32 inBusNumber,
                                        UInt32 inNumberFrames,
                                        AudioBufferList *ioData) TW_RENDER_NONBLOCKING;
};
