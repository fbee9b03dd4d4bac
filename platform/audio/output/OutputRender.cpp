// The output core's render side (see OutputRender.h). TwRender: the device's render thread; the
// rest: the main thread.
#include "platform/audio/output/OutputRender.h"

#include "platform/audio/output/RampScale.h"
#include "platform/audio/output/RealtimePriority.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Thread.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

thread_local bool isRenderThread = false;
thread_local bool insideRender = false; // the thread is in TwRender now

// On a thread of its own: RealtimeKit answers on the system bus, which may take a second.
void raiseThroughRealtimeKit(long tid) {
    const char *whyNot = "";
    if (!RealtimeRequestForThread(pid_t(tid), &whyNot))
        RealtimeSayNormalPriority(whyNot);
}

// Once per render thread: marks it for the log and makes it real-time, directly or, failing that,
// by handing its id over to a thread that asks RealtimeKit.
void enterRenderThread(TwRenderer *r) {
    if (isRenderThread)
        return;
    isRenderThread = true;
    LogMarkRealtimeThread();
    if (r->realtime.load(std::memory_order_relaxed) && !RealtimeTryDirect() &&
        !TwDetachCall(raiseThroughRealtimeKit, long(gettid())))
        RealtimeSayNormalPriority("no thread to ask RealtimeKit on");
}

// Scales a rendered slice down the ramp, one level a frame. Formats it cannot scale (8-bit,
// big-endian) go silent at once.
void fadeSlice(TwRenderer *r, uint8_t *data, UInt32 frames) {
    int32_t &level = r->fadeLevel;
    if (!TwRampScale(data, frames, r->client.format,
                     [&level](UInt32) { return level = std::max(0, level - 1); }))
        level = 0;
    if (level == 0)
        r->fadedOut.store(true, std::memory_order_release);
}

void renderSlice(TwRenderer *r, uint8_t *data) {
    const UInt32 frames = r->client.sliceFrames;
    if (!r->client.renderSlice(r->client.context, data, frames))
        std::memset(data, r->silence, r->sliceBytes);
    if (r->fadeRequested.load(std::memory_order_relaxed))
        fadeSlice(r, data, frames);
}

// Moves what is left of the last slice to out; the bytes moved.
UInt32 takeCarried(TwRenderer *r, uint8_t *out, UInt32 bytes) {
    const UInt32 n = std::min(bytes, r->carried);
    std::memcpy(out, r->carry.data() + (r->sliceBytes - r->carried), n);
    r->carried -= n;
    return n;
}

} // namespace

void TwRendererSetClient(TwRenderer *r, const TwOutputClient &client) {
    r->client = client;
    r->bytesPerFrame = client.format.mBytesPerFrame;
    r->sliceBytes = client.sliceFrames * r->bytesPerFrame;
    const bool unsigned8 = client.format.mBitsPerChannel == 8 &&
                           !(client.format.mFormatFlags & kAudioFormatFlagIsSignedInteger);
    r->silence = unsigned8 ? 0x80 : 0;
    r->carry.assign(r->sliceBytes, r->silence);
    r->carried = 0;
    r->fadeLevel = kTwFullLevel;
}

// Rendered frames always play, in order: a stop silences only what would come after them.
void TwRender(void *data, uint8_t *out, UInt32 frames) {
    auto *r = static_cast<TwRenderer *>(data);
    enterRenderThread(r);
    insideRender = true;
    r->calls.store(r->calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    UInt32 bytes = frames * r->bytesPerFrame;
    r->inside.store(true, std::memory_order_seq_cst);
    const bool on =
        r->rendering.load(std::memory_order_seq_cst) && r->client.renderSlice != nullptr;
    UInt32 n = takeCarried(r, out, bytes);
    out += n;
    bytes -= n;
    while (bytes > 0) {
        if (!on || r->fadedOut.load(std::memory_order_relaxed)) {
            std::memset(out, r->silence, bytes);
            break;
        }
        if (bytes >= r->sliceBytes) {
            renderSlice(r, out);
            out += r->sliceBytes;
            bytes -= r->sliceBytes;
        } else {
            renderSlice(r, r->carry.data());
            r->carried = r->sliceBytes;
            n = takeCarried(r, out, bytes);
            out += n;
            bytes -= n;
        }
    }
    r->inside.store(false, std::memory_order_release);
    insideRender = false;
}

void TwRendererStart(TwRenderer *r) {
    r->rendering.store(true, std::memory_order_seq_cst);
}

void TwRendererStop(TwRenderer *r) {
    r->rendering.store(false, std::memory_order_seq_cst);
    // The render thread tests the flag after marking itself inside: once it is seen outside, any
    // later call sees the stop.
    while (r->inside.load(std::memory_order_seq_cst))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

bool TwRendererFadeOut(TwRenderer *r, int waitMs) {
    r->fadeRequested.store(true, std::memory_order_release);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (!r->fadedOut.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return r->fadedOut.load(std::memory_order_acquire);
}

bool TwInsideRender() {
    return insideRender;
}
