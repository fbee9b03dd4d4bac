// The program's own PipeWire stream (see PipeWireStream.h). PipeWireStream*: one control thread at
// a time; onProcess: the stream's data thread (real-time); onStateChanged: the stream's loop thread
// ("tw-pipewire", normal priority).
#include "platform/audio/PipeWireStream.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <dlfcn.h>
#include <time.h>

namespace {

// Plays audio through a PipeWire stream whose library is loaded at run time, pulling sound from a
// render callback in periods of fixed size. Opening resolves the library once per process, starts
// a loop thread, connects the stream and waits for it to run; it then plays silence until a
// callback is taken and the pause lifted. Each process cycle copies rendered periods into
// PipeWire's buffer and carries the unplayed rest over to the next cycle. Control calls reach the
// data thread through atomics alone, while state changes reach the opening thread under the loop's
// lock. Closing also undoes an open that failed halfway.
constexpr const char *kLibrary = "libpipewire-0.3.so.0";
// A stream that has not begun to run by then found no output to play on.
constexpr int64_t kStartTimeoutNs = 1000000000;

// Each slot takes its type from the PipeWire header through decltype, which names the function
// without calling it, so the program needs no link to the library. The slots hold usable pointers
// only after load has returned true.
struct PipeWireLibrary {
    decltype(&::pw_init) init;
    decltype(&::pw_thread_loop_new) thread_loop_new;
    decltype(&::pw_thread_loop_get_loop) thread_loop_get_loop;
    decltype(&::pw_thread_loop_start) thread_loop_start;
    decltype(&::pw_thread_loop_stop) thread_loop_stop;
    decltype(&::pw_thread_loop_destroy) thread_loop_destroy;
    decltype(&::pw_thread_loop_lock) thread_loop_lock;
    decltype(&::pw_thread_loop_unlock) thread_loop_unlock;
    decltype(&::pw_thread_loop_signal) thread_loop_signal;
    decltype(&::pw_thread_loop_get_time) thread_loop_get_time;
    decltype(&::pw_thread_loop_timed_wait_full) thread_loop_timed_wait_full;
    decltype(&::pw_properties_new) properties_new;
    decltype(&::pw_properties_set) properties_set;
    decltype(&::pw_properties_setf) properties_setf;
    decltype(&::pw_stream_new_simple) stream_new_simple;
    decltype(&::pw_stream_connect) stream_connect;
    decltype(&::pw_stream_dequeue_buffer) stream_dequeue_buffer;
    decltype(&::pw_stream_queue_buffer) stream_queue_buffer;
    decltype(&::pw_stream_destroy) stream_destroy;
    decltype(&::pw_stream_state_as_string) stream_state_as_string;
};

// Function is deduced from the slot, so the cast always gives the slot's own signature. Nothing
// checks that the name belongs to the slot: a new entry must pair the two by hand.
template <typename Function> bool resolve(void *library, Function &slot, const char *name) {
    slot = reinterpret_cast<Function>(dlsym(library, name));
    return slot != nullptr;
}

bool load(PipeWireLibrary &pw, std::string *whyNot) {
    // Bound now, on the opening thread, so that the data thread never stops to resolve a symbol.
    void *library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *error = dlerror();
        *whyNot = error ? error : "libpipewire could not be loaded";
        return false;
    }
    // The chain stops at the first name that is not found and leaves the later slots null, so a
    // partly filled table must not be used. A function added to the table needs its line here too.
    const bool all =
        resolve(library, pw.init, "pw_init") &&
        resolve(library, pw.thread_loop_new, "pw_thread_loop_new") &&
        resolve(library, pw.thread_loop_get_loop, "pw_thread_loop_get_loop") &&
        resolve(library, pw.thread_loop_start, "pw_thread_loop_start") &&
        resolve(library, pw.thread_loop_stop, "pw_thread_loop_stop") &&
        resolve(library, pw.thread_loop_destroy, "pw_thread_loop_destroy") &&
        resolve(library, pw.thread_loop_lock, "pw_thread_loop_lock") &&
        resolve(library, pw.thread_loop_unlock, "pw_thread_loop_unlock") &&
        resolve(library, pw.thread_loop_signal, "pw_thread_loop_signal") &&
        resolve(library, pw.thread_loop_get_time, "pw_thread_loop_get_time") &&
        resolve(library, pw.thread_loop_timed_wait_full, "pw_thread_loop_timed_wait_full") &&
        resolve(library, pw.properties_new, "pw_properties_new") &&
        resolve(library, pw.properties_set, "pw_properties_set") &&
        resolve(library, pw.properties_setf, "pw_properties_setf") &&
        resolve(library, pw.stream_new_simple, "pw_stream_new_simple") &&
        resolve(library, pw.stream_connect, "pw_stream_connect") &&
        resolve(library, pw.stream_dequeue_buffer, "pw_stream_dequeue_buffer") &&
        resolve(library, pw.stream_queue_buffer, "pw_stream_queue_buffer") &&
        resolve(library, pw.stream_destroy, "pw_stream_destroy") &&
        resolve(library, pw.stream_state_as_string, "pw_stream_state_as_string");
    if (!all)
        *whyNot = "libpipewire lacks a function the stream needs";
    return all;
}

// Loaded once for the process; the table never changes after.
const PipeWireLibrary *library(std::string *whyNot) {
    static std::once_flag once;
    static PipeWireLibrary pw{};
    static bool loaded = false;
    static std::string failure;
    // The outcome of the first call stands for the whole process: after a failure, later calls
    // hand out the stored message without trying again. call_once also makes concurrent first
    // callers wait until the table is filled.
    std::call_once(once, [] {
        loaded = load(pw, &failure);
        if (loaded)
            pw.init(nullptr, nullptr);
    });
    if (!loaded)
        *whyNot = failure;
    return loaded ? &pw : nullptr;
}

// Maps the sample layout to PipeWire's constant, or to UNKNOWN, on which the open gives up. Float
// passes only at 32 bits, and 16 and 32-bit integers only when signed. For example, signed 16-bit
// with the big-endian flag gives S16_BE, while a 24-bit sample falls to the default.
spa_audio_format spaFormatFor(const AudioStreamBasicDescription &f) {
    if (!IsPlayableLinearPCM(f))
        return SPA_AUDIO_FORMAT_UNKNOWN;
    const bool isFloat = f.mFormatFlags & kAudioFormatFlagIsFloat;
    const bool bigEndian = f.mFormatFlags & kAudioFormatFlagIsBigEndian;
    const bool isSigned = f.mFormatFlags & kAudioFormatFlagIsSignedInteger;
    if (isFloat)
        return f.mBitsPerChannel == 32
                   ? (bigEndian ? SPA_AUDIO_FORMAT_F32_BE : SPA_AUDIO_FORMAT_F32_LE)
                   : SPA_AUDIO_FORMAT_UNKNOWN;
    switch (f.mBitsPerChannel) {
    // One byte has no byte order, so only the sign matters here.
    case 8:
        return isSigned ? SPA_AUDIO_FORMAT_S8 : SPA_AUDIO_FORMAT_U8;
    case 16:
        return !isSigned ? SPA_AUDIO_FORMAT_UNKNOWN
                         : (bigEndian ? SPA_AUDIO_FORMAT_S16_BE : SPA_AUDIO_FORMAT_S16_LE);
    case 32:
        return !isSigned ? SPA_AUDIO_FORMAT_UNKNOWN
                         : (bigEndian ? SPA_AUDIO_FORMAT_S32_BE : SPA_AUDIO_FORMAT_S32_LE);
    default:
        return SPA_AUDIO_FORMAT_UNKNOWN;
    }
}

} // namespace

// One stream with the state its threads share. Fields without an atomic belong to one side: the
// loop's lock guards state and error, and the data thread alone touches period and carried once
// the stream is connected. The period buffer gets its size before that, so no cycle has to
// allocate.
struct PipeWireStream {
    const PipeWireLibrary *pw = nullptr;
    pw_thread_loop *loop = nullptr;
    pw_stream *stream = nullptr;

    // The loop thread's: how far the stream got, under the loop's lock.
    pw_stream_state state = PW_STREAM_STATE_CONNECTING;
    std::string error;
    // Goes from false to true once and is never cleared, so a lost stream has to be closed and
    // opened anew. It is atomic because PipeWireStreamLost reads it without the loop's lock.
    std::atomic<bool> lost{false};

    // Control threads and the data thread.
    std::atomic<PipeWireRender> render{nullptr};
    std::atomic<void *> userdata{nullptr};
    // True from the start, so cycles that run before the first unpause play silence.
    std::atomic<bool> paused{true};
    std::atomic<bool> inside{false}; // the data thread is between its pause test and its last call

    // The data thread's: one period, rendered whole, and how much of it is still to be played.
    UInt32 stride = 0, periodBytes = 0;
    uint8_t silence = 0;
    std::vector<uint8_t> period;
    // Bytes at the end of period that are not yet played, from 0 to periodBytes. Zero means that
    // the next unpaused cycle has to render first.
    UInt32 carried = 0;
};

namespace {

// Every change comes after the connect: a stream that is unconnected again was dropped.
void onStateChanged(void *data, pw_stream_state, pw_stream_state state, const char *error) {
    auto *s = static_cast<PipeWireStream *>(data);
    s->state = state;
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        // The text is stored before lost is set, so whoever sees lost finds the reason in place.
        // Without a message from PipeWire, the state's name serves as one.
        s->error = error ? error : s->pw->stream_state_as_string(state);
        s->lost.store(true, std::memory_order_release);
    }
    // Wakes the wait in PipeWireStreamOpen, which then tests state and lost again. With false, the
    // loop thread does not wait for the woken thread to answer.
    s->pw->thread_loop_signal(s->loop, false);
}

// Moves what is left of the last rendered period to out; returns the bytes moved.
UInt32 takeCarried(PipeWireStream *s, uint8_t *out, UInt32 bytes) {
    // The unplayed bytes sit at the end of the period, so reading starts at periodBytes - carried.
    // With a period of 4096 bytes and 2048 carried, a request for 3000 copies 2048 from offset
    // 2048 and leaves carried at 0. With nothing carried, it copies nothing and returns 0.
    const UInt32 n = std::min(bytes, s->carried);
    std::memcpy(out, s->period.data() + (s->periodBytes - s->carried), n);
    s->carried -= n;
    return n;
}

// Fills bytes from whole periods: what the last cycle left over first, then a period at a time.
// Rendered frames are always played, in order: a pause silences only what would come after them.
void fill(PipeWireStream *s, uint8_t *out, UInt32 bytes) {
    // This store has to come before the pause test, both sequentially consistent.
    // PipeWireStreamPause does the mirror image: it stores paused, then reads inside. So at least
    // one side sees the other, and no render call can slip past a pause that has returned.
    s->inside.store(true, std::memory_order_seq_cst);
    const PipeWireRender render = s->render.load(std::memory_order_acquire);
    if (s->paused.load(std::memory_order_seq_cst) || render == nullptr) {
        s->inside.store(false, std::memory_order_release);
        // The callback is not needed here, so inside is already cleared: a pause need not wait for
        // the copying of leftovers and silence, which touch only the data thread's own buffer.
        const UInt32 n = takeCarried(s, out, bytes);
        std::memset(out + n, s->silence, bytes - n);
        return;
    }
    void *userdata = s->userdata.load(std::memory_order_acquire);
    // With a period of 4096 bytes and a request for 6144, the first round renders and copies 4096,
    // the second renders again and copies 2048. The other 2048 stay carried and open the next
    // cycle. The callback thus always gets a full period to fill, whatever size PipeWire asks for.
    while (bytes > 0) {
        if (s->carried == 0) {
            render(userdata, s->period.data(), int(s->periodBytes));
            s->carried = s->periodBytes;
        }
        const UInt32 n = takeCarried(s, out, bytes);
        out += n;
        bytes -= n;
    }
    s->inside.store(false, std::memory_order_release);
}

// One cycle on the real-time thread. A dequeued buffer is queued back in either case, also when it
// has no mapped memory to fill; with no buffer to be had, the cycle does nothing.
void onProcess(void *data) {
    auto *s = static_cast<PipeWireStream *>(data);
    pw_buffer *buffer = s->pw->stream_dequeue_buffer(s->stream);
    if (buffer == nullptr)
        return;
    spa_data &d = buffer->buffer->datas[0];
    if (d.data != nullptr) {
        // requested counts frames, and 0 means that PipeWire suggests no amount, so one period is
        // offered instead. The cap keeps the write inside the buffer and on whole frames: at 4
        // bytes a frame, a maxsize of 8192 allows 2048 frames.
        UInt32 frames = buffer->requested ? UInt32(buffer->requested) : s->periodBytes / s->stride;
        frames = std::min(frames, d.maxsize / s->stride);
        const UInt32 bytes = frames * s->stride;
        fill(s, static_cast<uint8_t *>(d.data), bytes);
        d.chunk->offset = 0;
        d.chunk->stride = int32_t(s->stride);
        d.chunk->size = bytes;
    }
    s->pw->stream_queue_buffer(s->stream, buffer);
}

// The stream is given a pointer to this table, so it has static storage and outlives each stream.
// Events left null are not reported.
const pw_stream_events kEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = onStateChanged;
    events.process = onProcess;
    return events;
}();

// Builds the properties that stream_new_simple takes over, or returns null when the set cannot be
// made.
pw_properties *streamProperties(const PipeWireLibrary &pw, const PipeWireStreamSpec &spec) {
    pw_properties *props =
        pw.properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", nullptr);
    if (props == nullptr)
        return nullptr;
    const unsigned rate = unsigned(spec.format.mSampleRate);
    pw.properties_set(props, PW_KEY_MEDIA_ROLE, spec.mediaRole.c_str());
    pw.properties_set(props, PW_KEY_MEDIA_NAME, spec.mediaName.c_str());
    pw.properties_set(props, PW_KEY_APP_NAME, spec.applicationName.c_str());
    pw.properties_set(props, PW_KEY_APP_ICON_NAME, spec.iconName.c_str());
    pw.properties_set(props, PW_KEY_NODE_NAME, spec.applicationName.c_str());
    // Latency is asked for as a fraction of a second: 1024 frames at 48000 Hz give "1024/48000".
    // The line below states the rate the same way, as "1/48000".
    pw.properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", unsigned(spec.periodFrames), rate);
    pw.properties_setf(props, PW_KEY_NODE_RATE, "1/%u", rate);
    return props;
}

} // namespace

// Returns a running but paused stream, which the caller ends with PipeWireStreamClose, or null
// with the reason in whyNot. Both out pointers must be valid. noOutput is true only when the wait
// timed out without an error, which lets the caller tell a missing output from a failed stream.
PipeWireStream *PipeWireStreamOpen(const PipeWireStreamSpec &spec, std::string *whyNot,
                                   bool *noOutput) {
    *noOutput = false;
    const spa_audio_format format = spaFormatFor(spec.format);
    // A period of zero frames has to be refused: fill would render zero bytes, copy none and never
    // leave its loop.
    if (format == SPA_AUDIO_FORMAT_UNKNOWN || spec.periodFrames == 0) {
        *whyNot = "the stream's format is not one PipeWire plays";
        return nullptr;
    }
    const PipeWireLibrary *pw = library(whyNot);
    if (pw == nullptr)
        return nullptr;
    auto *s = new PipeWireStream;
    // Set before anything can fail, because PipeWireStreamClose reaches the library through it
    // even when there is no loop yet.
    s->pw = pw;
    s->stride = spec.format.mBytesPerFrame;
    s->periodBytes = spec.periodFrames * s->stride;
    // Unsigned 8-bit samples rest at the middle of their range, 0x80; for the signed and float
    // formats, silence is all zero bytes.
    s->silence = format == SPA_AUDIO_FORMAT_U8 ? 0x80 : 0;
    s->period.assign(s->periodBytes, s->silence);
    s->loop = pw->thread_loop_new("tw-pipewire", nullptr);
    pw_properties *props = s->loop ? streamProperties(*pw, spec) : nullptr;
    if (props == nullptr) {
        *whyNot = "PipeWire's loop could not be made";
        PipeWireStreamClose(s);
        return nullptr;
    }
    // The loop runs before the stream exists so that its events come on the loop's own thread.
    if (pw->thread_loop_start(s->loop) < 0) {
        *whyNot = "PipeWire's loop thread did not start";
        PipeWireStreamClose(s);
        return nullptr;
    }
    // Held from the stream's creation to the end of the wait, since the loop thread is already
    // running and its callbacks use the same objects. The wait itself gives the lock up while it
    // sleeps, which is what lets onStateChanged run.
    pw->thread_loop_lock(s->loop);
    s->stream = pw->stream_new_simple(pw->thread_loop_get_loop(s->loop), spec.mediaName.c_str(),
                                      props, &kEvents, s);
    bool running = false;
    if (s->stream == nullptr) {
        *whyNot = std::string("no PipeWire stream: ") + std::strerror(errno);
    } else {
        spa_audio_info_raw info{};
        info.format = format;
        info.rate = UInt32(spec.format.mSampleRate);
        info.channels = spec.format.mChannelsPerFrame;
        // Only stereo gets named positions, left then right. Any other channel count, mono
        // included, is marked as having no positions.
        if (info.channels == 2) {
            info.position[0] = SPA_AUDIO_CHANNEL_FL;
            info.position[1] = SPA_AUDIO_CHANNEL_FR;
        } else {
            info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
        }
        // The format description is built inside this stack buffer and params points into it, so
        // both must live until stream_connect has returned.
        uint8_t podBuffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBuffer, sizeof podBuffer);
        const spa_pod *params[1] = {
            spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        const auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                           PW_STREAM_FLAG_RT_PROCESS);
        const int result =
            pw->stream_connect(s->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1);
        if (result < 0) {
            *whyNot = std::string("the PipeWire stream did not connect: ") + std::strerror(-result);
        } else {
            timespec until{};
            // The deadline is fixed once, before the loop. Wake-ups for states in between, such as
            // paused, therefore do not lengthen the one-second limit.
            pw->thread_loop_get_time(s->loop, &until, kStartTimeoutNs);
            while (s->state != PW_STREAM_STATE_STREAMING && !s->lost.load() &&
                   pw->thread_loop_timed_wait_full(s->loop, &until) == 0) {
            }
            // Both tests are needed, as the wait may end by streaming, by a loss or by the
            // timeout. Neither running nor lost leaves only the timeout, which sets noOutput.
            running = s->state == PW_STREAM_STATE_STREAMING && !s->lost.load();
            *noOutput = !running && !s->lost.load();
            if (!running)
                *whyNot = *noOutput ? "the PipeWire server gave the stream no output to play on "
                                      "within a second"
                                    : "the PipeWire stream failed: " + s->error;
        }
    }
    pw->thread_loop_unlock(s->loop);
    // Comes after the unlock because PipeWireStreamClose takes the lock itself and then stops the
    // loop thread, which must not happen with the lock held.
    if (!running) {
        PipeWireStreamClose(s);
        return nullptr;
    }
    return s;
}

// Sets the callback and its argument for the cycles to come. They are two separate stores, so swap
// them while the stream is paused; after PipeWireStreamPause(s, true) has returned, no cycle is
// using the old pair.
void PipeWireStreamTake(PipeWireStream *s, PipeWireRender render, void *userdata) {
    // Stored before render, which fill loads first: a cycle that sees the new callback also sees
    // its argument.
    s->userdata.store(userdata, std::memory_order_release);
    s->render.store(render, std::memory_order_release);
}

// When pausing, returns only once no render call is running or can start, so the caller may then
// change or free what the callback uses. It must not be called from the callback itself, since
// inside stays true until that returns and the wait would never end. Unpausing returns at once.
void PipeWireStreamPause(PipeWireStream *s, bool paused) {
    s->paused.store(paused, std::memory_order_seq_cst);
    if (!paused)
        return;
    // The data thread tests the flag after marking itself inside: once it is seen outside, any
    // later cycle sees the pause.
    const timespec nap{0, 200000};
    // Looks again every 200000 ns, or 0.2 ms. Polling keeps the real-time thread free of locks and
    // wake-up calls; the wait lasts about as long as the cycle in progress.
    while (s->inside.load(std::memory_order_seq_cst))
        nanosleep(&nap, nullptr);
}

bool PipeWireStreamLost(const PipeWireStream *s) {
    return s->lost.load(std::memory_order_acquire);
}

// Takes a stream at any stage of opening, or null. The stream goes first, while its loop still
// exists, then the loop, and the struct last, because callbacks on both threads use it. Call it
// from a control thread: stopping the loop waits for the loop's thread to end.
void PipeWireStreamClose(PipeWireStream *s) {
    if (s == nullptr)
        return;
    const PipeWireLibrary &pw = *s->pw;
    if (s->stream != nullptr) {
        // Destroying the stream takes it off the data thread first: no cycle runs after it.
        pw.thread_loop_lock(s->loop);
        pw.stream_destroy(s->stream);
        s->stream = nullptr;
        pw.thread_loop_unlock(s->loop);
    }
    if (s->loop != nullptr) {
        // Called without the loop's lock, because the loop thread may need that lock to finish.
        pw.thread_loop_stop(s->loop);
        pw.thread_loop_destroy(s->loop);
    }
    delete s;
}
