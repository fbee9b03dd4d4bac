// Soundloom, the playback engine: prepares the audio session, builds and starts the one-node
// output graph, renders its slices from the song source and keeps the song's play state.
// Threads: main (everything but the render callback), render (audioOutputCallback).
#pragma once

#include "platform/audio/AudioGraph.h"
#include "platform/audio/AudioSession.h"
#include "platform/audio/CoreAudioTypes.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class Reelstore;

// Render thread. Fills one slice from the engine (inRefCon) one sample at a time, counts its frames
// if the engine is playing and marks the song finished once the count reaches its length; noErr.
OSStatus audioOutputCallback(void *inRefCon, AudioUnitRenderActionFlags *ioActionFlags,
                             const AudioTimeStamp *inTimeStamp, UInt32 inBusNumber,
                             UInt32 inNumberFrames, AudioBufferList *ioData) AU_RENDER_NONBLOCKING;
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
    // Main thread. The control: toggles between playing and paused, nothing once finished. The
    // song source's flag is turned only while the graph is stopped.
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
    uint32_t getPacketsPlayed() const { return packetsPlayed.load(std::memory_order_seq_cst); }
    void setPacketsPlayed(uint32_t value) { packetsPlayed.store(value, std::memory_order_seq_cst); }

  protected:
    AUGraph graph = nullptr;
    AudioUnit outputAudioUnit = nullptr;
    // The reelstore property's storage (the accessor has the property's name).
    std::shared_ptr<Reelstore> reelstore_;
    // The song's length in frames (the song source's count, low 32 bits). Written before the
    // graph starts.
    uint32_t packetCount = 0;

  public:
    // Frames rendered on bus 0 while playing since loadFile. Written by the render callback.
    std::atomic<uint32_t> packetsPlayed{0};
    // The control's state. Written on the main thread, read once per slice by the render callback
    // (relaxed: it orders nothing else).
    std::atomic<bool> isPlaying{false};
    bool isSongLoaded = false;
    // Set by the render callback once packetsPlayed reaches packetCount; cleared by loadFile.
    std::atomic<bool> SongFinished{false};

    friend OSStatus audioOutputCallback(void *inRefCon, AudioUnitRenderActionFlags *ioActionFlags,
                                        const AudioTimeStamp *inTimeStamp, UInt32 inBusNumber,
                                        UInt32 inNumberFrames,
                                        AudioBufferList *ioData) AU_RENDER_NONBLOCKING;
};
