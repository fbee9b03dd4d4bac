// The output core's render side: what a device's render thread calls for each period (whole
// slices of the client, the frames a period leaves over kept for the next, the fade-out of a quit)
// and the barrier that stops it. One Renderer per open device. Main thread: everything but
// TwRender (the device's render thread).
#pragma once

#include "platform/audio/output/OutputBackend.h"
#include "platform/audio/output/OutputCore.h"

#include <sys/types.h>

#include <atomic>
#include <vector>

struct TwRenderer {
    // Written on the main thread while nothing renders (before the first start).
    TwOutputClient client{};
    UInt32 bytesPerFrame = 0, sliceBytes = 0;
    uint8_t silence = 0;
    std::atomic<bool> realtime{true}; // whether the render thread makes itself real-time

    // Main thread and render thread.
    std::atomic<bool> rendering{false}; // started: slices are rendered
    std::atomic<bool> inside{false};    // the render thread is between its test and its last slice
    std::atomic<UInt64> calls{0};       // render calls, for the main loop's look
    std::atomic<bool> fadeRequested{false}, fadedOut{false};

    // The render thread's.
    std::vector<uint8_t> carry; // one slice, of which the last `carried` bytes are still to play
    UInt32 carried = 0;
    int32_t fadeLevel = 0;
};

// Sets the client and the slice buffer. Main thread, before the first start.
void TwRendererSetClient(TwRenderer *renderer, const TwOutputClient &client);

// The render function every device is opened with (TwOutputRender).
void TwRender(void *renderer, uint8_t *buffer, UInt32 frames);

// Slices are rendered from the next render call on.
void TwRendererStart(TwRenderer *renderer);
// Once it returns, no slice is being rendered and none will be until the next start.
void TwRendererStop(TwRenderer *renderer);

// Fades the output out over the ramp of a pause (10 ms) and then renders silence, for a quit
// while playing; waits for it at most waitMs. True once the fade has been rendered.
bool TwRendererFadeOut(TwRenderer *renderer, int waitMs);

// Whether the calling thread is inside a render call now (it must not post to the main loop).
// A backend's render thread may also carry its events (libpulse's mainloop thread does both).
bool TwInsideRender();
