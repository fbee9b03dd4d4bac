// The PulseAudio stream's queue on the server as the backend wrote it: a copy of the frames
// written last, so that a stop can take back those the server has not read yet (written over
// from its read index with a fade-out of their first frames, then silence) and the next start can
// write them again first, fading in (docs/output-periods.md). reserve: the opening thread, before
// anything is written; the rest: libpulse's mainloop thread (the render thread), under the
// mainloop's lock. Nothing here takes a lock, allocates or makes a system call but reserve.
#pragma once

#include "platform/audio/CoreAudioTypes.h"
#include "platform/audio/FadeRamp.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class TwPulseQueue {
  public:
    // Room for a queue of up to `frames` frames in the stream's format (one TwRampScales takes).
    void reserve(const AudioStreamBasicDescription &format, UInt32 frames);

    // Bytes just written at the queue's end, as the server got them.
    void wrote(const uint8_t *data, size_t bytes);

    // At a stop, with `queued` bytes written that the server has not read yet (its write index
    // less its read index): the last of them rewritten, the first kTwRampFrames faded out and the
    // rest silent, to be written back over the queue's end (bytes of it, ending at the write
    // index). Those after the fade are kept, unless they are all silence. Null, and 0 bytes, when
    // there is nothing to rewrite, or frames taken back before are still kept (the queue holds
    // nothing written since).
    const uint8_t *takeBack(int64_t queued, size_t *bytes);

    // The frames taken back at the last stop and not yet given back.
    UInt32 keptFrames() const { return UInt32(keptBytes_ / stride_); }

    // At a start: the frames kept, faded in from silence (a fade-in longer than they are goes on
    // over the frames written next), to be written first. overTail: they go over the end of the
    // queue (the silence a take-back wrote after its fade-out, still queued), else after it (the
    // queue was flushed). Null, and 0 bytes, when none are kept.
    const uint8_t *giveBack(bool overTail, size_t *bytes);

    // Scales frames about to be written while a fade-in goes on.
    void fadeIn(uint8_t *data, size_t bytes);

  private:
    void copyIn(uint64_t at, const uint8_t *data, size_t bytes);
    void copyOut(uint64_t at, uint8_t *data, size_t bytes) const;

    AudioStreamBasicDescription format_{};
    size_t stride_ = 1;
    std::vector<uint8_t> ring_; // byte k of the stream at ring_[k % size]
    uint64_t end_ = 0;          // bytes written since the open
    std::vector<uint8_t> rewrite_, kept_;
    size_t keptBytes_ = 0;
    int32_t fadeInLevel_ = kTwFullLevel; // the ramp level of the last frame faded in
};
