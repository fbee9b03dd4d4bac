// The PipeWire backend: one client of the server (one thread loop, one connection) holding the
// playback stream, a registry of the sinks and the "default" metadata. Control calls: the core's
// thread; onProcess: the stream's data thread (real-time); every other callback: the loop thread
// ("tw-pipewire").
#include "platform/audio/output/PipeWireOutput.h"

#include "platform/foundation/DynamicLibrary.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/json.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <sys/stat.h>

namespace {

// clang-format off
#define TW_PIPEWIRE_FUNCTIONS(X)                                                                   \
    X(pw_init) X(pw_thread_loop_new) X(pw_thread_loop_get_loop) X(pw_thread_loop_start)            \
    X(pw_thread_loop_stop) X(pw_thread_loop_destroy) X(pw_thread_loop_lock)                        \
    X(pw_thread_loop_unlock) X(pw_thread_loop_signal) X(pw_thread_loop_get_time)                   \
    X(pw_thread_loop_timed_wait_full) X(pw_context_new) X(pw_context_connect)                      \
    X(pw_context_destroy) X(pw_core_disconnect) X(pw_proxy_destroy) X(pw_properties_new)           \
    X(pw_properties_set) X(pw_properties_setf) X(pw_stream_new) X(pw_stream_add_listener)          \
    X(pw_stream_connect) X(pw_stream_set_active) X(pw_stream_update_properties)                    \
    X(pw_stream_get_node_id) X(pw_stream_get_time_n) X(pw_stream_dequeue_buffer)                   \
    X(pw_stream_queue_buffer) X(pw_stream_destroy) X(pw_stream_state_as_string)
// clang-format on
TW_DYNAMIC_LIBRARY(PipeWireLibrary, TW_PIPEWIRE_FUNCTIONS)

constexpr const char *kLibrary = "libpipewire-0.3.so.0";
// A stream that the server has not linked to an output by then found none to play on.
constexpr int64_t kOpenTimeoutNs = 1000000000;
// What a quit waits for at most after its last render call.
constexpr UInt32 kDrainLimitMs = 200;

// Loaded once for the process; the table never changes after.
const PipeWireLibrary *library(std::string *whyNot) {
    return TwLoadLibraryOnce<PipeWireLibrary>(
        kLibrary, whyNot,
        "libpipewire: ", [](PipeWireLibrary &pw) { pw.pw_init(nullptr, nullptr); });
}

spa_audio_format spaFormatFor(const AudioStreamBasicDescription &f) {
    if (!IsPlayableLinearPCM(f))
        return SPA_AUDIO_FORMAT_UNKNOWN;
    const bool big = f.mFormatFlags & kAudioFormatFlagIsBigEndian;
    const bool isSigned = f.mFormatFlags & kAudioFormatFlagIsSignedInteger;
    if (f.mFormatFlags & kAudioFormatFlagIsFloat)
        return f.mBitsPerChannel != 32 ? SPA_AUDIO_FORMAT_UNKNOWN
                                       : (big ? SPA_AUDIO_FORMAT_F32_BE : SPA_AUDIO_FORMAT_F32_LE);
    if (f.mBitsPerChannel == 8)
        return isSigned ? SPA_AUDIO_FORMAT_S8 : SPA_AUDIO_FORMAT_U8;
    if (isSigned && f.mBitsPerChannel == 16)
        return big ? SPA_AUDIO_FORMAT_S16_BE : SPA_AUDIO_FORMAT_S16_LE;
    if (isSigned && f.mBitsPerChannel == 32)
        return big ? SPA_AUDIO_FORMAT_S32_BE : SPA_AUDIO_FORMAT_S32_LE;
    return SPA_AUDIO_FORMAT_UNKNOWN;
}

// The sink's name in a "default.audio.sink" value ({"name":"tw_null"}); empty when it has none.
std::string sinkNameIn(const char *json) {
    if (json == nullptr)
        return {};
    spa_json outer, object;
    spa_json_init(&outer, json, std::strlen(json));
    if (spa_json_enter_object(&outer, &object) <= 0)
        return {};
    char key[64];
    while (spa_json_get_string(&object, key, sizeof key) > 0) {
        const char *value;
        const int length = spa_json_next(&object, &value);
        if (length <= 0)
            break;
        if (std::strcmp(key, "name") == 0 && spa_json_is_string(value, length)) {
            std::string name(size_t(length) + 1, '\0');
            if (spa_json_parse_stringn(value, length, name.data(), length + 1) < 0)
                return {};
            name.resize(std::strlen(name.c_str()));
            return name;
        }
        if (spa_json_is_container(value, length) &&
            spa_json_container_len(&object, value, length) <= 0)
            break;
    }
    return {};
}

struct Sink {
    std::string name, description;
};

class PipeWireDevice final : public TwOutputDevice {
  public:
    PipeWireDevice(const PipeWireLibrary &pw, const TwOutputSpec &spec,
                   const TwPipeWireLatency &latency)
        : pw_(pw), spec_(spec), latency_(latency), stride_(spec.format.mBytesPerFrame),
          rate_(unsigned(spec.format.mSampleRate)) {}
    ~PipeWireDevice() override;

    bool open(spa_audio_format format, std::string *whyNot);

    void start() override;
    void stop() override;
    bool lost() const override { return lost_.load(std::memory_order_acquire); }
    std::string deviceName() override {
        std::lock_guard<std::mutex> hold(nameLock_);
        return deviceName_;
    }
    UInt32 periodFrames() const override { return latency_.steadyFrames; }
    std::string description() const override { return "PipeWire stream"; }
    bool askServer() override;
    bool serverAnswered() const override { return answered_.load(std::memory_order_acquire); }
    UInt32 drainMilliseconds() const override;

    // The server's events (see the tables below).
    static void onProcess(void *data);
    static void onStreamState(void *data, pw_stream_state, pw_stream_state state,
                              const char *error);
    static void onCoreDone(void *data, uint32_t id, int seq);
    static void onCoreError(void *data, uint32_t id, int seq, int res, const char *message);
    static void onGlobal(void *data, uint32_t id, uint32_t permissions, const char *type,
                         uint32_t version, const spa_dict *props);
    static void onGlobalRemove(void *data, uint32_t id);
    static int onMetadata(void *data, uint32_t subject, const char *key, const char *type,
                          const char *value);
    static void onLatencyTimer(void *data, uint64_t expirations);

  private:
    pw_properties *streamProperties() const;
    bool linked() const;
    void setLatency(UInt32 frames);
    void armLatencyTimer(UInt32 ms);
    void tell(TwOutputEvent event) const {
        if (announce_ && spec_.notify != nullptr)
            spec_.notify(spec_.core, event);
    }
    void markLost(const std::string &why);
    void updateDeviceName(bool announce);
    void forgetMetadata();

    const PipeWireLibrary &pw_;
    const TwOutputSpec spec_;
    const TwPipeWireLatency latency_;
    const UInt32 stride_;
    const unsigned rate_;

    pw_thread_loop *loop_ = nullptr;
    pw_context *context_ = nullptr;
    pw_core *core_ = nullptr;
    pw_registry *registry_ = nullptr;
    pw_metadata *metadata_ = nullptr;
    pw_stream *stream_ = nullptr;
    spa_source *latencyTimer_ = nullptr;
    spa_hook coreHook_{}, registryHook_{}, metadataHook_{}, streamHook_{};

    // The loop thread's, under the loop's lock.
    pw_stream_state state_ = PW_STREAM_STATE_CONNECTING;
    int syncSeq_ = -1, askSeq_ = -1;
    bool synced_ = false; // the registry's first globals and the default have come
    bool defaultSinkAsked_ = false;
    bool announce_ = false; // open has returned: changes are worth telling the core
    uint32_t metadataId_ = SPA_ID_INVALID;
    std::map<uint32_t, Sink> sinks_;
    std::map<uint32_t, uint32_t> links_; // the links' output nodes, by link
    std::string defaultSink_, error_;

    std::atomic<bool> lost_{false}, answered_{false};
    std::atomic<UInt32> latencyFrames_{0}; // the latency asked of the server now
    mutable std::mutex nameLock_;          // control thread against the loop thread
    std::string deviceName_;
};

// Every event left out is one the device does not need.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const pw_core_events kCoreEvents = {.version = PW_VERSION_CORE_EVENTS,
                                    .done = PipeWireDevice::onCoreDone,
                                    .error = PipeWireDevice::onCoreError};
const pw_registry_events kRegistryEvents = {.version = PW_VERSION_REGISTRY_EVENTS,
                                            .global = PipeWireDevice::onGlobal,
                                            .global_remove = PipeWireDevice::onGlobalRemove};
const pw_stream_events kStreamEvents = {.version = PW_VERSION_STREAM_EVENTS,
                                        .state_changed = PipeWireDevice::onStreamState,
                                        .process = PipeWireDevice::onProcess};
const pw_metadata_events kMetadataEvents = {.version = PW_VERSION_METADATA_EVENTS,
                                            .property = PipeWireDevice::onMetadata};
#pragma GCC diagnostic pop

pw_properties *PipeWireDevice::streamProperties() const {
    pw_properties *props = pw_.pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                                 "Playback", nullptr);
    if (props == nullptr)
        return nullptr;
    pw_.pw_properties_set(props, PW_KEY_MEDIA_ROLE, spec_.mediaRole.c_str());
    pw_.pw_properties_set(props, PW_KEY_MEDIA_NAME, spec_.mediaName.c_str());
    pw_.pw_properties_set(props, PW_KEY_APP_NAME, spec_.applicationName.c_str());
    pw_.pw_properties_set(props, PW_KEY_APP_ICON_NAME, spec_.iconName.c_str());
    pw_.pw_properties_set(props, PW_KEY_NODE_NAME, spec_.applicationName.c_str());
    pw_.pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", unsigned(latencyFrames_.load()),
                           rate_);
    pw_.pw_properties_setf(props, PW_KEY_NODE_RATE, "1/%u", rate_);
    return props;
}

// Paused or streaming, which the stream is once its node is made even on a server with no session
// manager, and a link from its node to an output.
bool PipeWireDevice::linked() const {
    if (state_ != PW_STREAM_STATE_PAUSED && state_ != PW_STREAM_STATE_STREAMING)
        return false;
    const uint32_t node = pw_.pw_stream_get_node_id(stream_);
    return std::any_of(links_.begin(), links_.end(),
                       [node](const auto &link) { return link.second == node; });
}

bool PipeWireDevice::open(spa_audio_format format, std::string *whyNot) {
    latencyFrames_.store(latency_.startFrames);
    loop_ = pw_.pw_thread_loop_new("tw-pipewire", nullptr);
    if (loop_ != nullptr)
        context_ = pw_.pw_context_new(pw_.pw_thread_loop_get_loop(loop_), nullptr, 0);
    // The loop runs before anything connects, so that every event comes on its own thread.
    if (context_ == nullptr || pw_.pw_thread_loop_start(loop_) < 0) {
        *whyNot = "PipeWire's loop could not be made or did not start";
        return false;
    }
    pw_.pw_thread_loop_lock(loop_);
    core_ = pw_.pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr) {
        *whyNot = std::string("no PipeWire server: ") + std::strerror(errno);
        pw_.pw_thread_loop_unlock(loop_);
        return false;
    }
    pw_core_add_listener(core_, &coreHook_, &kCoreEvents, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (registry_ != nullptr)
        pw_registry_add_listener(registry_, &registryHook_, &kRegistryEvents, this);
    syncSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);

    // The stream takes the properties, even when it is not made.
    pw_properties *props = streamProperties();
    stream_ = props ? pw_.pw_stream_new(core_, spec_.mediaName.c_str(), props) : nullptr;
    if (stream_ == nullptr) {
        *whyNot = std::string("no PipeWire stream: ") + std::strerror(errno);
        pw_.pw_thread_loop_unlock(loop_);
        return false;
    }
    pw_.pw_stream_add_listener(stream_, &streamHook_, &kStreamEvents, this);
    latencyTimer_ = pw_loop_add_timer(pw_.pw_thread_loop_get_loop(loop_), onLatencyTimer, this);

    spa_audio_info_raw info{};
    info.format = format;
    info.rate = rate_;
    info.channels = spec_.format.mChannelsPerFrame;
    if (info.channels == 2) {
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
    } else {
        info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
    }
    uint8_t podBuffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBuffer, sizeof podBuffer);
    const spa_pod *params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    // Inactive from the start: paused, the stream is not scheduled and the sink may idle.
    const auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                       PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_INACTIVE);
    const int result =
        pw_.pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1);
    bool opened = false;
    if (result < 0) {
        *whyNot = std::string("the PipeWire stream did not connect: ") + std::strerror(-result);
    } else {
        // Linked, and the sinks and the default known, or a second gone.
        timespec until{};
        pw_.pw_thread_loop_get_time(loop_, &until, kOpenTimeoutNs);
        while (!(linked() && synced_) && !lost() &&
               pw_.pw_thread_loop_timed_wait_full(loop_, &until) == 0) {
        }
        opened = linked() && !lost();
        if (lost())
            *whyNot = "the PipeWire stream failed: " + error_;
        else if (!opened)
            *whyNot = "the PipeWire server gave the stream no output to play on within a second";
        announce_ = opened;
    }
    pw_.pw_thread_loop_unlock(loop_);
    return opened;
}

PipeWireDevice::~PipeWireDevice() {
    if (loop_ == nullptr)
        return;
    pw_.pw_thread_loop_lock(loop_);
    // Off the data thread first: no process call runs once the stream is destroyed.
    if (stream_ != nullptr) {
        spa_hook_remove(&streamHook_);
        pw_.pw_stream_destroy(stream_);
    }
    if (latencyTimer_ != nullptr)
        pw_loop_destroy_source(pw_.pw_thread_loop_get_loop(loop_), latencyTimer_);
    forgetMetadata();
    if (registry_ != nullptr) {
        spa_hook_remove(&registryHook_);
        pw_.pw_proxy_destroy(reinterpret_cast<pw_proxy *>(registry_));
    }
    if (core_ != nullptr) {
        spa_hook_remove(&coreHook_);
        pw_.pw_core_disconnect(core_);
    }
    pw_.pw_thread_loop_unlock(loop_);
    pw_.pw_thread_loop_stop(loop_);
    if (context_ != nullptr)
        pw_.pw_context_destroy(context_);
    pw_.pw_thread_loop_destroy(loop_);
}

// Loop thread, or a control thread under the loop's lock.
void PipeWireDevice::setLatency(UInt32 frames) {
    if (latencyFrames_.load(std::memory_order_relaxed) == frames)
        return;
    latencyFrames_.store(frames, std::memory_order_relaxed);
    char value[32];
    std::snprintf(value, sizeof value, "%u/%u", unsigned(frames), rate_);
    const spa_dict_item items[] = {SPA_DICT_ITEM_INIT(PW_KEY_NODE_LATENCY, value)};
    const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
    pw_.pw_stream_update_properties(stream_, &dict);
}

// Under the loop's lock: the steady latency in `ms` milliseconds from now (0: not at all).
void PipeWireDevice::armLatencyTimer(UInt32 ms) {
    timespec value{time_t(ms / 1000), long(ms % 1000) * 1000000L}, interval{};
    pw_loop_update_timer(pw_.pw_thread_loop_get_loop(loop_), latencyTimer_, &value, &interval,
                         false);
}

void PipeWireDevice::start() {
    pw_.pw_thread_loop_lock(loop_);
    setLatency(latency_.startFrames);
    if (latency_.startFrames != latency_.steadyFrames)
        armLatencyTimer(std::max<UInt32>(1, latency_.startMilliseconds));
    pw_.pw_stream_set_active(stream_, true);
    pw_.pw_thread_loop_unlock(loop_);
}

void PipeWireDevice::stop() {
    pw_.pw_thread_loop_lock(loop_);
    armLatencyTimer(0);
    pw_.pw_stream_set_active(stream_, false);
    pw_.pw_thread_loop_unlock(loop_);
}

bool PipeWireDevice::askServer() {
    pw_.pw_thread_loop_lock(loop_);
    answered_.store(false, std::memory_order_relaxed);
    askSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
    pw_.pw_thread_loop_unlock(loop_);
    return askSeq_ >= 0;
}

UInt32 PipeWireDevice::drainMilliseconds() const {
    pw_time time{};
    pw_.pw_thread_loop_lock(loop_);
    const bool known = pw_.pw_stream_get_time_n(stream_, &time, sizeof time) == 0;
    pw_.pw_thread_loop_unlock(loop_);
    uint64_t frames = latencyFrames_.load(std::memory_order_relaxed);
    if (known && time.rate.num != 0 && time.rate.denom != 0 && time.delay > 0)
        frames += uint64_t(time.delay) * time.rate.num * rate_ / time.rate.denom;
    return UInt32(std::min<uint64_t>(kDrainLimitMs, (frames * 1000 + rate_ - 1) / rate_));
}

// Data thread: the cycle's frames, rendered by the core straight into the server's buffer.
void PipeWireDevice::onProcess(void *data) {
    auto *d = static_cast<PipeWireDevice *>(data);
    pw_buffer *buffer = d->pw_.pw_stream_dequeue_buffer(d->stream_);
    if (buffer == nullptr)
        return;
    spa_data &out = buffer->buffer->datas[0];
    if (out.data != nullptr) {
        UInt32 frames = buffer->requested ? UInt32(buffer->requested)
                                          : d->latencyFrames_.load(std::memory_order_relaxed);
        frames = std::min(frames, out.maxsize / d->stride_);
        d->spec_.render(d->spec_.core, static_cast<uint8_t *>(out.data), frames);
        out.chunk->offset = 0;
        out.chunk->stride = int32_t(d->stride_);
        out.chunk->size = frames * d->stride_;
    }
    d->pw_.pw_stream_queue_buffer(d->stream_, buffer);
}

// Loop thread, from here on: the server's events.

void PipeWireDevice::markLost(const std::string &why) {
    if (lost_.exchange(true, std::memory_order_acq_rel))
        return;
    error_ = why;
    tell(TwOutputEvent::lost);
    pw_.pw_thread_loop_signal(loop_, false);
}

// Every change comes after the connect: a stream that is unconnected again was dropped.
void PipeWireDevice::onStreamState(void *data, pw_stream_state, pw_stream_state state,
                                   const char *error) {
    auto *d = static_cast<PipeWireDevice *>(data);
    d->state_ = state;
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)
        d->markLost(error ? error : d->pw_.pw_stream_state_as_string(state));
    d->pw_.pw_thread_loop_signal(d->loop_, false);
}

void PipeWireDevice::onCoreDone(void *data, uint32_t id, int seq) {
    auto *d = static_cast<PipeWireDevice *>(data);
    if (id == PW_ID_CORE && seq == d->askSeq_)
        d->answered_.store(true, std::memory_order_release);
    if (id != PW_ID_CORE || seq != d->syncSeq_ || d->synced_)
        return;
    // The metadata's bind went out with the registry's globals: one more round trip brings its
    // properties.
    if (d->metadata_ != nullptr && !d->defaultSinkAsked_) {
        d->defaultSinkAsked_ = true;
        d->syncSeq_ = pw_core_sync(d->core_, PW_ID_CORE, seq);
        return;
    }
    d->synced_ = true;
    d->pw_.pw_thread_loop_signal(d->loop_, false);
}

// A fatal error of the connection (the server went away, or dropped us).
void PipeWireDevice::onCoreError(void *data, uint32_t id, int, int res, const char *message) {
    auto *d = static_cast<PipeWireDevice *>(data);
    if (id == PW_ID_CORE)
        d->markLost(std::string(message ? message : "") + " (" + std::strerror(-res) + ")");
}

void PipeWireDevice::onGlobal(void *data, uint32_t id, uint32_t, const char *type, uint32_t,
                              const spa_dict *props) {
    auto *d = static_cast<PipeWireDevice *>(data);
    if (props == nullptr)
        return;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        const char *node = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
        if (node != nullptr) {
            d->links_[id] = uint32_t(std::strtoul(node, nullptr, 10));
            d->pw_.pw_thread_loop_signal(d->loop_, false);
        }
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        const char *mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
        if (mediaClass == nullptr || std::strcmp(mediaClass, "Audio/Sink") != 0)
            return;
        const char *name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
        const char *description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
        d->sinks_[id] = Sink{name ? name : "", description ? description : (name ? name : "")};
        d->updateDeviceName(false);
        d->tell(TwOutputEvent::deviceAdded);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && d->metadata_ == nullptr) {
        const char *name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
        if (name == nullptr || std::strcmp(name, "default") != 0)
            return;
        d->metadata_ = static_cast<pw_metadata *>(
            pw_registry_bind(d->registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (d->metadata_ == nullptr)
            return;
        d->metadataId_ = id;
        pw_metadata_add_listener(d->metadata_, &d->metadataHook_, &kMetadataEvents, d);
    }
}

void PipeWireDevice::onGlobalRemove(void *data, uint32_t id) {
    auto *d = static_cast<PipeWireDevice *>(data);
    if (id == d->metadataId_)
        d->forgetMetadata();
    else if (d->sinks_.erase(id) > 0)
        d->updateDeviceName(false);
    else
        d->links_.erase(id);
}

int PipeWireDevice::onMetadata(void *data, uint32_t subject, const char *key, const char *,
                               const char *value) {
    auto *d = static_cast<PipeWireDevice *>(data);
    // A null key clears every property.
    if (subject != PW_ID_CORE || (key != nullptr && std::strcmp(key, "default.audio.sink") != 0))
        return 0;
    std::string name = sinkNameIn(value);
    if (name == d->defaultSink_)
        return 0;
    d->defaultSink_ = std::move(name);
    d->updateDeviceName(true);
    return 0;
}

// The default sink's description, as far as the registry knows it.
void PipeWireDevice::updateDeviceName(bool defaultChanged) {
    std::string description;
    for (const auto &[id, sink] : sinks_)
        if (sink.name == defaultSink_)
            description = sink.description;
    {
        std::lock_guard<std::mutex> hold(nameLock_);
        if (description == deviceName_)
            return;
        deviceName_ = description;
    }
    if (defaultChanged || !description.empty())
        tell(TwOutputEvent::deviceChanged);
}

void PipeWireDevice::forgetMetadata() {
    if (metadata_ == nullptr)
        return;
    spa_hook_remove(&metadataHook_);
    pw_.pw_proxy_destroy(reinterpret_cast<pw_proxy *>(metadata_));
    metadata_ = nullptr;
    metadataId_ = SPA_ID_INVALID;
}

// The stream has played a while since its start: from now on it may wake the server less often.
void PipeWireDevice::onLatencyTimer(void *data, uint64_t) {
    auto *d = static_cast<PipeWireDevice *>(data);
    d->setLatency(d->latency_.steadyFrames);
}

// A path to the server's socket as libpipewire finds it: PIPEWIRE_REMOTE (absolute, or in the
// runtime directory), else pipewire-0 in PIPEWIRE_RUNTIME_DIR or XDG_RUNTIME_DIR.
std::string socketPath() {
    const char *remote = std::getenv("PIPEWIRE_REMOTE");
    const std::string name = remote && *remote ? remote : PW_DEFAULT_REMOTE;
    if (name.front() == '/')
        return name;
    const char *dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
    if (dir == nullptr || *dir == '\0')
        dir = std::getenv("XDG_RUNTIME_DIR");
    if (dir == nullptr || *dir == '\0')
        return {};
    return std::string(dir) + "/" + name;
}

bool serverPresent() {
    const std::string path = socketPath();
    struct stat status {};
    return !path.empty() && stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

std::unique_ptr<TwOutputDevice> openDefault(const TwOutputSpec &spec, std::string *whyNot) {
    return TwPipeWireOpen(spec, TwPipeWireDefaultLatency(), whyNot);
}

} // namespace

// The server's longest quantum (2048 frames by default), asked once: a playing stream then wakes
// the server no more often than pw-play does, and never lowers the graph's quantum under what
// another stream asks, which would drop the rest of a cycle of every stream. A press to play is
// heard in the first cycle whatever the latency, as the idle sink starts with the stream; a pause
// is heard at the next cycle. The measurements: docs/output-periods.md.
TwPipeWireLatency TwPipeWireDefaultLatency() {
    TwPipeWireLatency latency;
    latency.steadyFrames = 2048;
    latency.startFrames = 2048;
    return latency;
}

std::unique_ptr<TwOutputDevice>
TwPipeWireOpen(const TwOutputSpec &spec, const TwPipeWireLatency &latency, std::string *whyNot) {
    const spa_audio_format format = spaFormatFor(spec.format);
    if (format == SPA_AUDIO_FORMAT_UNKNOWN || spec.render == nullptr || latency.steadyFrames == 0 ||
        latency.startFrames == 0) {
        *whyNot = "the stream's format is not one PipeWire plays";
        return nullptr;
    }
    if (!serverPresent()) {
        *whyNot = "no PipeWire server (no socket at \"" + socketPath() + "\")";
        return nullptr;
    }
    const PipeWireLibrary *pw = library(whyNot);
    if (pw == nullptr)
        return nullptr;
    auto device = std::make_unique<PipeWireDevice>(*pw, spec, latency);
    if (!device->open(format, whyNot))
        return nullptr;
    return device;
}

const TwOutputBackend kTwPipeWireBackend = {"pipewire", serverPresent, openDefault};
