// The PulseAudio stream's queue as written (see PulseQueue.h). reserve: the opening thread; the
// rest: libpulse's mainloop thread, under the mainloop's lock.
#include "platform/audio/output/PulseQueue.h"

#include "platform/audio/output/RampScale.h"

#include <algorithm>
#include <cstring>

void TwPulseQueue::reserve(const AudioStreamBasicDescription &format, UInt32 frames) {
    format_ = format;
    stride_ = std::max<size_t>(1, format.mBytesPerFrame);
    const size_t bytes = size_t(frames) * stride_;
    ring_.assign(bytes, 0);
    rewrite_.assign(bytes, 0);
    kept_.assign(bytes, 0);
}

void TwPulseQueue::copyIn(uint64_t at, const uint8_t *data, size_t bytes) {
    const size_t size = ring_.size();
    if (size == 0)
        return;
    if (bytes > size) { // only the last of them fit
        data += bytes - size;
        at += bytes - size;
        bytes = size;
    }
    const size_t first = size_t(at % size), head = std::min(bytes, size - first);
    std::memcpy(ring_.data() + first, data, head);
    std::memcpy(ring_.data(), data + head, bytes - head);
}

void TwPulseQueue::copyOut(uint64_t at, uint8_t *data, size_t bytes) const {
    const size_t size = ring_.size(), first = size_t(at % size);
    const size_t head = std::min(bytes, size - first);
    std::memcpy(data, ring_.data() + first, head);
    std::memcpy(data + head, ring_.data(), bytes - head);
}

void TwPulseQueue::wrote(const uint8_t *data, size_t bytes) {
    copyIn(end_, data, bytes);
    end_ += bytes;
}

const uint8_t *TwPulseQueue::takeBack(int64_t queued, size_t *bytes) {
    *bytes = 0;
    if (keptBytes_ > 0 || queued <= 0)
        return nullptr;
    // Whole frames, as far back as the copy reaches: a queue longer than it is rewritten from
    // where the copy begins.
    size_t span = std::min({size_t(queued), ring_.size(), size_t(end_)});
    span -= span % stride_;
    if (span == 0)
        return nullptr;
    uint8_t *frames = rewrite_.data();
    copyOut(end_ - span, frames, span);
    const UInt32 fade = UInt32(std::min<size_t>(kTwRampFrames, span / stride_));
    const size_t faded = size_t(fade) * stride_;
    keptBytes_ = span - faded;
    std::memcpy(kept_.data(), frames + faded, keptBytes_);
    // Silence held back would only delay the next start: it is left to play (or be flushed).
    if (std::all_of(kept_.begin(), kept_.begin() + std::ptrdiff_t(keptBytes_),
                    [](uint8_t b) { return b == 0; }))
        keptBytes_ = 0;
    // Levels kTwRampFrames down to 1 over the frames faded, however few.
    TwRampScale(frames, fade, format_, [fade](UInt32 k) {
        return int32_t((int64_t(kTwRampFrames) * (fade - k) + fade - 1) / fade);
    });
    std::memset(frames + faded, 0, span - faded);
    copyIn(end_ - span, frames, span);
    *bytes = span;
    return frames;
}

const uint8_t *TwPulseQueue::giveBack(bool overTail, size_t *bytes) {
    *bytes = keptBytes_;
    if (keptBytes_ == 0)
        return nullptr;
    fadeInLevel_ = 0;
    fadeIn(kept_.data(), keptBytes_);
    if (overTail)
        copyIn(end_ - keptBytes_, kept_.data(), keptBytes_);
    else
        wrote(kept_.data(), keptBytes_);
    keptBytes_ = 0;
    return kept_.data();
}

void TwPulseQueue::fadeIn(uint8_t *data, size_t bytes) {
    if (fadeInLevel_ >= kTwFullLevel)
        return;
    int32_t &level = fadeInLevel_;
    TwRampScale(data, UInt32(bytes / stride_), format_,
                [&level](UInt32) { return level = std::min(kTwFullLevel, level + 1); });
}
