// The PulseAudio backend: one connection to the server (one context on one threaded mainloop)
// holding the playback stream and the watch of its sink; a stop takes back what the server has
// not read (PulseQueue.h). Control calls: the core's thread, under the mainloop's lock; every
// callback, render included: the mainloop thread ("tw-pulse").
#include "platform/audio/output/PulseOutput.h"

#include "platform/audio/output/PulseLibrary.h"
#include "platform/audio/output/PulseQueue.h"
#include "platform/audio/output/RampScale.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

#include <sys/time.h>

namespace {

// The open's whole wait for the server: the connection, the stream and its sink's name.
constexpr long kOpenTimeoutUs = 1000000;
// What a quit waits for at most after its last render call.
constexpr UInt32 kDrainLimitMs = 200;
// What a stop's cork waits beyond the sink's latency.
constexpr long kCorkMarginUs = 2000;
// A take-back waits for a sink that takes its next frames from the stream within this long,
// until it has.
constexpr long kSinkReadMarginUs = 2000;

class PulseDevice final : public TwOutputDevice {
  public:
    PulseDevice(const TwPulseLibrary &pa, const TwOutputSpec &spec, const TwPulseBuffer &buffer)
        : pa_(pa), spec_(spec), buffer_(buffer), stride_(spec.format.mBytesPerFrame),
          rate_(UInt32(spec.format.mSampleRate)), fades_(TwRampScales(spec.format)) {}
    ~PulseDevice() override;

    bool open(pa_sample_format_t format, std::string *whyNot);

    void start() override;
    void stop() override;
    bool lost() const override { return lost_.load(std::memory_order_acquire); }
    std::string deviceName() override;
    UInt32 periodFrames() const override { return periodFrames_; }
    std::string description() const override { return "PulseAudio stream"; }
    UInt32 drainMilliseconds() const override;
    bool fadesStops() const override { return fades_ && startedOnce_; }
    UInt32 framesHeldBack() const override { return heldBack_.load(std::memory_order_acquire); }

  private:
    static void onContextState(pa_context *context, void *data);
    static void onStreamState(pa_stream *stream, void *data);
    static void onDrained(pa_stream *stream, int success, void *data);
    static void onDrainedTiming(pa_stream *stream, int success, void *data);
    static void onCorkTime(pa_mainloop_api *api, pa_time_event *event, const timeval *, void *);
    static void onStopTiming(pa_stream *stream, int success, void *data);
    static void onReadTime(pa_mainloop_api *api, pa_time_event *event, const timeval *, void *);
    static void onStartTiming(pa_stream *stream, int success, void *data);
    static void onEvent(pa_context *, pa_subscription_event_type_t type, uint32_t index, void *);
    static void onSinkInfo(pa_context *context, const pa_sink_info *info, int eol, void *data);
    static void onDeadline(pa_mainloop_api *, pa_time_event *, const timeval *, void *data);

    bool settle(pa_sample_format_t format, std::string *whyNot);
    bool connectStream(pa_sample_format_t format, std::string *whyNot);
    // Under the lock, with the mainloop running: until done or the open's deadline.
    template <typename Done> bool waitUntil(Done done) {
        while (!done() && !timedOut_)
            pa_.pa_threaded_mainloop_wait(loop_);
        return done();
    }
    void fill();
    bool write(const uint8_t *data, size_t bytes, int64_t at = 0, bool over = false);
    void takeBack(const pa_timing_info &timing);
    void giveBack(const pa_timing_info *timing, bool flushed);
    void cancelStop();
    void askForSink();
    void forget(pa_operation *operation) const;
    void markLost(const char *why);
    void tell(TwOutputEvent event) const;

    const TwPulseLibrary &pa_;
    const TwOutputSpec spec_;
    const TwPulseBuffer buffer_;
    const UInt32 stride_;
    const UInt32 rate_;
    const bool fades_; // a stop fades out from the server's read index (PulseQueue.h)

    pa_threaded_mainloop *loop_ = nullptr;
    pa_context *context_ = nullptr;
    pa_stream *stream_ = nullptr;
    pa_time_event *deadline_ = nullptr;
    bool startedOnce_ = false; // the control thread's

    // The mainloop thread's, or a control thread's under the mainloop's lock.
    bool running_ = false;  // render is called; stop clears it at once
    bool deciding_ = false; // a start waits to know whether to flush: nothing is written
    bool corked_ = true;    // as last asked of the server
    // A stop's way to the cork: where the server stands asked and what it has not read taken
    // back (waiting for a sink about to read), then the drain, the sink's latency asked and a
    // wait for it.
    pa_operation *stopping_ = nullptr;
    pa_time_event *stopTimer_ = nullptr;
    bool waitedForRead_ = false;
    TwPulseQueue queue_;
    std::atomic<UInt32> heldBack_{0}; // queue_.keptFrames(), for the control thread
    uint64_t silentTail_ = 0;         // bytes of silence written since the last audible byte
    bool timedOut_ = false;           // the open's deadline passed
    bool announce_ = false;           // open has returned: events are worth telling the core
    bool closing_ = false;            // the destructor runs: the stream's end is not a loss
    bool sinkKnown_ = false;          // the stream's sink has been described once
    uint32_t sinkIndex_ = PA_INVALID_INDEX;
    std::string sinkName_;
    std::string error_;

    UInt32 periodFrames_ = 0, bufferFrames_ = 0; // as the server set them
    std::atomic<bool> lost_{false};
};

bool PulseDevice::open(pa_sample_format_t format, std::string *whyNot) {
    loop_ = pa_.pa_threaded_mainloop_new();
    if (loop_ == nullptr) {
        *whyNot = "libpulse's mainloop could not be made";
        return false;
    }
    pa_.pa_threaded_mainloop_set_name(loop_, "tw-pulse");
    pa_mainloop_api *api = pa_.pa_threaded_mainloop_get_api(loop_);
    pa_proplist *props = pa_.pa_proplist_new();
    pa_.pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, spec_.applicationName.c_str());
    pa_.pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, spec_.iconName.c_str());
    context_ = pa_.pa_context_new_with_proplist(api, spec_.applicationName.c_str(), props);
    pa_.pa_proplist_free(props);
    if (context_ == nullptr) {
        *whyNot = "libpulse's context could not be made";
        return false;
    }
    pa_.pa_context_set_state_callback(context_, onContextState, this);
    pa_.pa_context_set_subscribe_callback(context_, onEvent, this);
    if (pa_.pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        *whyNot =
            std::string("no PulseAudio server: ") + pa_.pa_strerror(pa_.pa_context_errno(context_));
        return false;
    }
    pa_.pa_threaded_mainloop_lock(loop_);
    const timeval when = TwPulseAfter(kOpenTimeoutUs);
    deadline_ = api->time_new(api, &when, onDeadline, this);
    if (pa_.pa_threaded_mainloop_start(loop_) < 0) {
        pa_.pa_threaded_mainloop_unlock(loop_);
        *whyNot = "libpulse's mainloop thread did not start";
        return false;
    }
    bool opened = settle(format, whyNot);
    if (opened) {
        const pa_buffer_attr *attr = pa_.pa_stream_get_buffer_attr(stream_);
        periodFrames_ = attr ? UInt32(attr->minreq / stride_) : buffer_.requestFrames;
        bufferFrames_ = attr ? UInt32(attr->tlength / stride_) : buffer_.targetFrames;
        if (fades_) // the queue holds a target length, and a request more while it is asked for
            queue_.reserve(spec_.format,
                           std::max(bufferFrames_, buffer_.targetFrames) + periodFrames_);
        forget(pa_.pa_context_subscribe(
            context_,
            pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER),
            nullptr, nullptr));
        askForSink();
        // The name is worth having from the start, but a stream without one still plays.
        waitUntil([this] { return sinkKnown_ || lost(); });
        opened = !lost();
        if (!opened)
            *whyNot = "the PulseAudio stream failed: " + error_;
    }
    api->time_free(deadline_);
    deadline_ = nullptr;
    announce_ = opened;
    pa_.pa_threaded_mainloop_unlock(loop_);
    return opened;
}

// Under the lock: the connection ready, then the stream, within the open's deadline.
bool PulseDevice::settle(pa_sample_format_t format, std::string *whyNot) {
    const std::string noAnswer = "no answer within a second";
    const auto contextSettled = [this] {
        const pa_context_state_t state = pa_.pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    const auto streamSettled = [this] {
        const pa_stream_state_t state = pa_.pa_stream_get_state(stream_);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    };
    if (!waitUntil(contextSettled) || lost()) {
        *whyNot = "no PulseAudio server: " + (lost() ? error_ : noAnswer);
        return false;
    }
    if (!connectStream(format, whyNot))
        return false;
    if (!waitUntil(streamSettled) || lost()) {
        *whyNot = "the PulseAudio stream did not open: " + (lost() ? error_ : noAnswer);
        return false;
    }
    return true;
}

bool PulseDevice::connectStream(pa_sample_format_t format, std::string *whyNot) {
    const pa_sample_spec sampleSpec{format, rate_, uint8_t(spec_.format.mChannelsPerFrame)};
    pa_proplist *props = pa_.pa_proplist_new();
    // Pulse's roles are lower case ("music"), PipeWire's capitalised.
    std::string role = spec_.mediaRole;
    std::transform(role.begin(), role.end(), role.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    pa_.pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, role.c_str());
    pa_.pa_proplist_sets(props, PA_PROP_MEDIA_NAME, spec_.mediaName.c_str());
    stream_ = pa_.pa_stream_new_with_proplist(context_, spec_.mediaName.c_str(), &sampleSpec,
                                              nullptr, props);
    pa_.pa_proplist_free(props);
    if (stream_ == nullptr) {
        *whyNot =
            std::string("no PulseAudio stream: ") + pa_.pa_strerror(pa_.pa_context_errno(context_));
        return false;
    }
    pa_.pa_stream_set_state_callback(stream_, onStreamState, this);
    pa_.pa_stream_set_write_callback(
        stream_, [](pa_stream *, size_t, void *d) { static_cast<PulseDevice *>(d)->fill(); }, this);
    // A move (to a new default, say) is followed by the name of the sink it went to.
    pa_.pa_stream_set_moved_callback(
        stream_, [](pa_stream *, void *d) { static_cast<PulseDevice *>(d)->askForSink(); }, this);
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.tlength = buffer_.targetFrames * stride_;
    attr.minreq = buffer_.requestFrames * stride_;
    attr.prebuf = buffer_.prebufFrames * stride_;
    attr.fragsize = uint32_t(-1);
    // On the server's default sink, unnamed and free to move, so that the server moves it to a
    // new default; corked until the first start, so that the sink may idle until then.
    const auto flags = pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_.pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
        *whyNot = std::string("the PulseAudio stream did not connect: ") +
                  pa_.pa_strerror(pa_.pa_context_errno(context_));
        return false;
    }
    return true;
}

PulseDevice::~PulseDevice() {
    if (loop_ == nullptr)
        return;
    pa_.pa_threaded_mainloop_lock(loop_);
    closing_ = true;
    running_ = false;
    if (deadline_ != nullptr)
        pa_.pa_threaded_mainloop_get_api(loop_)->time_free(deadline_);
    cancelStop();
    // Disconnecting cancels every operation still waiting for the server: none of their
    // callbacks runs after this.
    if (stream_ != nullptr) {
        pa_.pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_.pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_.pa_stream_set_moved_callback(stream_, nullptr, nullptr);
        pa_.pa_stream_disconnect(stream_);
        pa_.pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
        pa_.pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_.pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_.pa_context_disconnect(context_);
        pa_.pa_context_unref(context_);
    }
    pa_.pa_threaded_mainloop_unlock(loop_);
    pa_.pa_threaded_mainloop_stop(loop_); // joins the thread
    pa_.pa_threaded_mainloop_free(loop_);
}

// Neither start nor stop waits for the server: each issues its operation and returns.
void PulseDevice::start() {
    startedOnce_ = true;
    pa_.pa_threaded_mainloop_lock(loop_);
    if (!running_ && !lost()) {
        running_ = deciding_ = true;
        cancelStop();
        // Where the server stands in what was written decides whether it may be flushed.
        forget(pa_.pa_stream_update_timing_info(stream_, onStartTiming, this));
    }
    pa_.pa_threaded_mainloop_unlock(loop_);
}

// What the server has not read is taken back and faded out from its read index (or, in a format
// the ramp cannot scale, what was written plays out, the core's fade-out in it); the stream is
// corked once that has played, so that the server may idle the sink.
void PulseDevice::stop() {
    pa_.pa_threaded_mainloop_lock(loop_);
    running_ = false;
    waitedForRead_ = false;
    if (!corked_ && stopping_ == nullptr && stopTimer_ == nullptr && !lost())
        stopping_ = fades_ ? pa_.pa_stream_update_timing_info(stream_, onStopTiming, this)
                           : pa_.pa_stream_drain(stream_, onDrained, this);
    pa_.pa_threaded_mainloop_unlock(loop_);
}

// Under the lock: a start, or the end, drops the way to the cork.
void PulseDevice::cancelStop() {
    if (stopping_ != nullptr) {
        pa_.pa_operation_cancel(stopping_);
        pa_.pa_operation_unref(stopping_);
        stopping_ = nullptr;
    }
    if (stopTimer_ != nullptr) {
        pa_.pa_threaded_mainloop_get_api(loop_)->time_free(stopTimer_);
        stopTimer_ = nullptr;
    }
}

std::string PulseDevice::deviceName() {
    pa_.pa_threaded_mainloop_lock(loop_);
    std::string name = sinkName_;
    pa_.pa_threaded_mainloop_unlock(loop_);
    return name;
}

// The whole latency asked for: the stream's buffer and the sink's share.
UInt32 PulseDevice::drainMilliseconds() const {
    const UInt32 frames = std::max(bufferFrames_, buffer_.targetFrames);
    return std::min(kDrainLimitMs, (frames * 1000 + rate_ - 1) / rate_);
}

void PulseDevice::forget(pa_operation *operation) const {
    if (operation != nullptr)
        pa_.pa_operation_unref(operation);
}

// Mainloop thread, from here on.

void PulseDevice::tell(TwOutputEvent event) const {
    if (announce_ && spec_.notify != nullptr)
        spec_.notify(spec_.core, event);
}

void PulseDevice::markLost(const char *why) {
    if (closing_ || lost_.exchange(true, std::memory_order_acq_rel))
        return;
    error_ = why;
    running_ = false;
    tell(TwOutputEvent::lost);
    pa_.pa_threaded_mainloop_signal(loop_, 0);
}

void PulseDevice::onDeadline(pa_mainloop_api *, pa_time_event *, const timeval *, void *data) {
    auto *d = static_cast<PulseDevice *>(data);
    d->timedOut_ = true;
    d->pa_.pa_threaded_mainloop_signal(d->loop_, 0);
}

void PulseDevice::onContextState(pa_context *context, void *data) {
    auto *d = static_cast<PulseDevice *>(data);
    if (!PA_CONTEXT_IS_GOOD(d->pa_.pa_context_get_state(context)))
        d->markLost(d->pa_.pa_strerror(d->pa_.pa_context_errno(context)));
    d->pa_.pa_threaded_mainloop_signal(d->loop_, 0);
}

// A stream that the server killed, or whose connection ended, fails or terminates.
void PulseDevice::onStreamState(pa_stream *stream, void *data) {
    auto *d = static_cast<PulseDevice *>(data);
    if (!PA_STREAM_IS_GOOD(d->pa_.pa_stream_get_state(stream)))
        d->markLost(d->pa_.pa_strerror(d->pa_.pa_context_errno(d->context_)));
    d->pa_.pa_threaded_mainloop_signal(d->loop_, 0);
}

// The render path: what the server asks for, rendered by the core in whole frames straight into
// the server's buffer (libpulse's memory pool: nothing is allocated here).
void PulseDevice::fill() {
    if (!running_ || deciding_)
        return;
    size_t wanted = pa_.pa_stream_writable_size(stream_);
    while (wanted >= stride_) {
        void *buffer = nullptr;
        size_t bytes = wanted;
        if (pa_.pa_stream_begin_write(stream_, &buffer, &bytes) < 0 || buffer == nullptr)
            return;
        bytes -= bytes % stride_;
        if (bytes == 0) {
            pa_.pa_stream_cancel_write(stream_);
            return;
        }
        spec_.render(spec_.core, static_cast<uint8_t *>(buffer), UInt32(bytes / stride_));
        if (fades_) {
            queue_.fadeIn(static_cast<uint8_t *>(buffer), bytes);
            queue_.wrote(static_cast<const uint8_t *>(buffer), bytes);
        }
        if (!write(static_cast<const uint8_t *>(buffer), bytes))
            return;
        wanted -= bytes;
    }
}

// Writes after the queue's end, or over its end from the stream's byte `at`; false when the
// write fails. The server's own buffer is taken, any other copied.
bool PulseDevice::write(const uint8_t *data, size_t bytes, int64_t at, bool over) {
    // The silence since the last audible byte: all that a start may flush.
    size_t audibleEnd = bytes;
    while (audibleEnd > 0 && data[audibleEnd - 1] == 0)
        --audibleEnd;
    if (audibleEnd > 0)
        silentTail_ = bytes - audibleEnd;
    else
        silentTail_ = over ? std::max<uint64_t>(silentTail_, bytes) : silentTail_ + bytes;
    return pa_.pa_stream_write(stream_, data, bytes, nullptr, at,
                               over ? PA_SEEK_ABSOLUTE : PA_SEEK_RELATIVE) == 0;
}

// A start's answer: the queue is flushed when all of it is silence (a press is then heard at
// once rather than after the silence), then the stream is filled and uncorked.
void PulseDevice::onStartTiming(pa_stream *stream, int success, void *data) {
    auto *d = static_cast<PulseDevice *>(data);
    if (!d->running_ || d->lost())
        return;
    d->deciding_ = false;
    bool flush = false;
    const pa_timing_info *timing = d->pa_.pa_stream_get_timing_info(stream);
    const bool known =
        success && timing != nullptr && !timing->write_index_corrupt && !timing->read_index_corrupt;
    if (known) {
        const int64_t queued = timing->write_index - timing->read_index;
        flush = queued <= 0 || uint64_t(queued) <= d->silentTail_;
    }
    // Either way prebuffering is on again (a stop's drain turned it off): the server waits for
    // the frames written next rather than skipping past them.
    if (flush)
        d->silentTail_ = 0;
    d->forget(flush ? d->pa_.pa_stream_flush(stream, nullptr, nullptr)
                    : d->pa_.pa_stream_prebuf(stream, nullptr, nullptr));
    d->giveBack(known ? timing : nullptr, flush);
    d->fill();
    if (d->corked_) {
        d->corked_ = false;
        d->forget(d->pa_.pa_stream_cork(stream, 0, nullptr, nullptr));
    }
}

// What a stop took back is written first: over the silence after its fade-out while that is
// still queued (a quick resume: the fade-out plays to its end), else after the queue's end.
void PulseDevice::giveBack(const pa_timing_info *timing, bool flushed) {
    const bool over = timing != nullptr && !flushed;
    size_t bytes = 0;
    const uint8_t *kept = queue_.giveBack(over, &bytes);
    heldBack_.store(0, std::memory_order_release);
    if (kept != nullptr)
        write(kept, bytes, over ? timing->write_index - int64_t(bytes) : 0, over);
}

// A stop's answer: what the server has not read is faded out from its read index and taken
// back, then the queue is drained. A sink that reads its next block from the stream before the
// rewrite could reach the server is waited for once, so that none of the rewrite falls behind
// the read index.
void PulseDevice::onStopTiming(pa_stream *stream, int success, void *data) {
    auto *d = static_cast<PulseDevice *>(data);
    d->pa_.pa_operation_unref(d->stopping_);
    d->stopping_ = nullptr;
    const pa_timing_info *timing = d->pa_.pa_stream_get_timing_info(stream);
    if (success && timing != nullptr && !timing->write_index_corrupt &&
        !timing->read_index_corrupt) {
        const long readsIn = TwPulseSinkReadsIn(*timing);
        if (!d->waitedForRead_ && readsIn < kSinkReadMarginUs) {
            d->waitedForRead_ = true;
            const timeval when = TwPulseAfter(std::max(0L, readsIn) + kSinkReadMarginUs);
            pa_mainloop_api *api = d->pa_.pa_threaded_mainloop_get_api(d->loop_);
            d->stopTimer_ = api->time_new(api, &when, onReadTime, d);
            return;
        }
        d->takeBack(*timing);
    }
    d->stopping_ = d->pa_.pa_stream_drain(stream, onDrained, d);
}

void PulseDevice::onReadTime(pa_mainloop_api *api, pa_time_event *event, const timeval *,
                             void *data) {
    auto *d = static_cast<PulseDevice *>(data);
    api->time_free(event);
    d->stopTimer_ = nullptr;
    d->stopping_ = d->pa_.pa_stream_update_timing_info(d->stream_, onStopTiming, d);
}

void PulseDevice::takeBack(const pa_timing_info &timing) {
    size_t bytes = 0;
    const uint8_t *rewrite = queue_.takeBack(timing.write_index - timing.read_index, &bytes);
    if (rewrite != nullptr)
        write(rewrite, bytes, timing.write_index - int64_t(bytes), true);
    heldBack_.store(queue_.keptFrames(), std::memory_order_release);
}

// The server has taken the last frames written into the sink, but the sink may not have played
// them yet: a cork now would rewind the sink and drop them (a drained stream has nothing to
// rewind into). So the cork waits for the sink's latency.
void PulseDevice::onDrained(pa_stream *stream, int, void *data) {
    auto *d = static_cast<PulseDevice *>(data);
    d->pa_.pa_operation_unref(d->stopping_);
    d->stopping_ = d->pa_.pa_stream_update_timing_info(stream, onDrainedTiming, d);
}

void PulseDevice::onDrainedTiming(pa_stream *stream, int success, void *data) {
    auto *d = static_cast<PulseDevice *>(data);
    d->pa_.pa_operation_unref(d->stopping_);
    d->stopping_ = nullptr;
    const pa_timing_info *timing = d->pa_.pa_stream_get_timing_info(stream);
    const uint64_t bufferUs = uint64_t(d->bufferFrames_) * 1000000 / d->rate_;
    const uint64_t sinkUs = success && timing ? uint64_t(timing->sink_usec) : bufferUs;
    const timeval when =
        TwPulseAfter(long(std::min<uint64_t>(sinkUs, 2 * bufferUs) + kCorkMarginUs));
    pa_mainloop_api *api = d->pa_.pa_threaded_mainloop_get_api(d->loop_);
    d->stopTimer_ = api->time_new(api, &when, onCorkTime, d);
}

void PulseDevice::onCorkTime(pa_mainloop_api *api, pa_time_event *event, const timeval *,
                             void *data) {
    auto *d = static_cast<PulseDevice *>(data);
    api->time_free(event);
    d->stopTimer_ = nullptr;
    if (d->running_ || d->corked_)
        return;
    d->corked_ = true;
    d->forget(d->pa_.pa_stream_cork(d->stream_, 1, nullptr, nullptr));
}

void PulseDevice::askForSink() {
    const char *name = pa_.pa_stream_get_device_name(stream_);
    if (name != nullptr)
        forget(pa_.pa_context_get_sink_info_by_name(context_, name, onSinkInfo, this));
}

void PulseDevice::onSinkInfo(pa_context *, const pa_sink_info *info, int eol, void *data) {
    auto *d = static_cast<PulseDevice *>(data);
    if (eol != 0 || info == nullptr || d->stream_ == nullptr)
        return;
    // An answer about a sink the stream has left since it was asked is stale.
    const char *current = d->pa_.pa_stream_get_device_name(d->stream_);
    if (current == nullptr || info->name == nullptr || std::strcmp(current, info->name) != 0)
        return;
    const std::string name = info->description ? info->description : info->name;
    d->sinkIndex_ = info->index;
    d->sinkKnown_ = true;
    if (name != d->sinkName_) {
        d->sinkName_ = name;
        d->tell(TwOutputEvent::deviceChanged);
    }
    d->pa_.pa_threaded_mainloop_signal(d->loop_, 0);
}

void PulseDevice::onEvent(pa_context *, pa_subscription_event_type_t type, uint32_t index,
                          void *data) {
    auto *d = static_cast<PulseDevice *>(data);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SERVER: // a new default moves the stream, unless it stays
        d->askForSink();
        break;
    case PA_SUBSCRIPTION_EVENT_SINK:
        if (kind == PA_SUBSCRIPTION_EVENT_NEW)
            d->tell(TwOutputEvent::deviceAdded);
        else if (kind == PA_SUBSCRIPTION_EVENT_REMOVE)
            d->tell(TwOutputEvent::deviceRemoved);
        else if (index == d->sinkIndex_) // its description may have changed
            d->askForSink();
        break;
    default:
        break;
    }
}

std::unique_ptr<TwOutputDevice> openPulse(const TwOutputSpec &spec, std::string *whyNot) {
    return TwPulseOpen(spec, TwPulseDefaultBuffer(UInt32(spec.format.mSampleRate)), whyNot);
}

} // namespace

// 100 ms in all, 25 ms a request: a third of the CPU of 40 ms, a press still heard at once (the
// queued silence is flushed), a pause once the sink has played the share it read of the stream,
// up to 25 ms (docs/output-periods.md).
TwPulseBuffer TwPulseDefaultBuffer(UInt32 rate) {
    TwPulseBuffer buffer;
    buffer.targetFrames = rate * 100 / 1000;
    buffer.requestFrames = rate * 25 / 1000;
    buffer.prebufFrames = buffer.requestFrames;
    return buffer;
}

std::unique_ptr<TwOutputDevice> TwPulseOpen(const TwOutputSpec &spec, const TwPulseBuffer &buffer,
                                            std::string *whyNot) {
    const pa_sample_format_t format = TwPulseSampleFormat(spec.format);
    if (format == PA_SAMPLE_INVALID) {
        *whyNot = "PulseAudio plays no such format";
        return nullptr;
    }
    const TwPulseLibrary *pa = TwPulseLoad(whyNot);
    if (pa == nullptr)
        return nullptr;
    auto device = std::make_unique<PulseDevice>(*pa, spec, buffer);
    return device->open(format, whyNot) ? std::move(device) : nullptr;
}

const TwOutputBackend kTwPulseBackend = {"pulse", TwPulseServerPresent, openPulse};
