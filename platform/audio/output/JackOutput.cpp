// The JACK backend: one client of a running JACK server (never one it starts), one output port per
// channel connected to the server's playback ports. Control calls: the core's thread; onProcess:
// the client's process thread (the render thread); onShutdown: any of libjack's threads.
#include "platform/audio/output/JackOutput.h"

#include "platform/audio/output/OutputBackend.h"
#include "platform/foundation/DynamicLibrary.h"

#include <jack/jack.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// clang-format off
#define TW_JACK_FUNCTIONS(X)                                                                       \
    X(jack_client_open) X(jack_client_close) X(jack_get_client_name) X(jack_get_sample_rate)       \
    X(jack_get_buffer_size) X(jack_port_register) X(jack_port_get_buffer) X(jack_port_name)        \
    X(jack_get_ports) X(jack_connect) X(jack_free) X(jack_activate) X(jack_set_process_callback)   \
    X(jack_on_info_shutdown) X(jack_set_error_function) X(jack_set_info_function)
// clang-format on
TW_DYNAMIC_LIBRARY(JackLibrary, TW_JACK_FUNCTIONS)

// jackd2's library and PipeWire's JACK library alike.
constexpr const char *kLibrary = "libjack.so.0";
// The frames rendered at once: a cycle longer than this is rendered in steps.
constexpr UInt32 kStepFrames = 1024;
constexpr UInt32 kMaxChannels = 8;

void quiet(const char *) {}

// Loaded once for the process; the table never changes after. libjack's own messages (a server
// that is not there, above all) are not the program's: the reason comes back in whyNot.
const JackLibrary *library(std::string *whyNot) {
    return TwLoadLibraryOnce<JackLibrary>(kLibrary, whyNot, "libjack: ", [](JackLibrary &jack) {
        jack.jack_set_error_function(quiet);
        jack.jack_set_info_function(quiet);
    });
}

bool isSigned16(const AudioStreamBasicDescription &f) {
    return IsPlayableLinearPCM(f) && f.mBitsPerChannel == 16 &&
           (f.mFormatFlags & kAudioFormatFlagIsSignedInteger) &&
           !(f.mFormatFlags & (kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian));
}

class JackDevice final : public TwOutputDevice {
  public:
    JackDevice(const JackLibrary &jack, const TwOutputSpec &spec)
        : jack_(jack), spec_(spec), channels_(spec.format.mChannelsPerFrame),
          step_(kStepFrames * channels_) {}

    // jack_client_close deactivates first: once it returns, no process callback runs.
    ~JackDevice() override {
        if (client_)
            jack_.jack_client_close(client_);
    }

    bool open(std::string *whyNot) {
        const std::string name = spec_.applicationName.empty() ? "Tidewell" : spec_.applicationName;
        jack_status_t status{};
        client_ = jack_.jack_client_open(name.c_str(), JackNoStartServer, &status);
        if (!client_) {
            *whyNot = (status & JackServerFailed) ? "no JACK server runs (none is started)"
                                                  : "the JACK server refused the client (status " +
                                                        std::to_string(unsigned(status)) + ")";
            return false;
        }
        const jack_nframes_t rate = jack_.jack_get_sample_rate(client_);
        if (rate != jack_nframes_t(std::lround(spec_.format.mSampleRate))) {
            *whyNot = "the JACK server runs at " + std::to_string(rate) + " Hz and this output " +
                      "plays the stream at its own " +
                      std::to_string(std::lround(spec_.format.mSampleRate)) +
                      " Hz only: it does not resample (start jackd with -r 44100)";
            return false;
        }
        for (UInt32 c = 0; c < channels_; ++c) {
            const std::string port = "out_" + std::to_string(c + 1);
            ports_[c] = jack_.jack_port_register(client_, port.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                 JackPortIsOutput, 0);
            if (!ports_[c]) {
                *whyNot = "the JACK server did not register the port " + port;
                return false;
            }
        }
        jack_.jack_set_process_callback(client_, onProcess, this);
        jack_.jack_on_info_shutdown(client_, onShutdown, this);
        period_ = jack_.jack_get_buffer_size(client_);
        if (jack_.jack_activate(client_) != 0) {
            *whyNot = "the JACK server did not activate the client";
            return false;
        }
        return connect(whyNot);
    }

    void start() override { running_.store(true, std::memory_order_release); }
    void stop() override { running_.store(false, std::memory_order_release); }
    bool lost() const override { return lost_.load(std::memory_order_acquire); }
    std::string deviceName() override { return deviceName_; }
    UInt32 periodFrames() const override { return period_; }
    std::string description() const override {
        return std::string("JACK client \"") + jack_.jack_get_client_name(client_) + "\"";
    }
    // What is given in one cycle is played in that cycle or, on an asynchronous server, the next.
    UInt32 drainMilliseconds() const override {
        return UInt32(2 * 1000.0 * period_ / spec_.format.mSampleRate);
    }

  private:
    // Each channel's port to the server's playback port of the same number; the device's name is
    // the client that holds those ports ("system").
    bool connect(std::string *whyNot) {
        const char **playback = jack_.jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                                     JackPortIsPhysical | JackPortIsInput);
        UInt32 count = 0;
        while (playback && playback[count])
            ++count;
        if (count == 0) {
            *whyNot = "the JACK server has no playback ports";
            jack_.jack_free(playback);
            return false;
        }
        const std::string first = playback[0];
        deviceName_ = first.substr(0, first.find(':'));
        bool connected = true;
        for (UInt32 c = 0; c < std::min(count, channels_) && connected; ++c)
            connected =
                jack_.jack_connect(client_, jack_.jack_port_name(ports_[c]), playback[c]) == 0;
        jack_.jack_free(playback);
        if (!connected)
            *whyNot = "the JACK server did not connect the output to its playback ports";
        return connected;
    }

    static int onProcess(jack_nframes_t frames, void *arg) {
        auto *self = static_cast<JackDevice *>(arg);
        float *out[kMaxChannels];
        for (UInt32 c = 0; c < self->channels_; ++c)
            out[c] =
                static_cast<float *>(self->jack_.jack_port_get_buffer(self->ports_[c], frames));
        if (!self->running_.load(std::memory_order_acquire)) {
            for (UInt32 c = 0; c < self->channels_; ++c)
                std::memset(out[c], 0, frames * sizeof(float));
            return 0;
        }
        for (jack_nframes_t done = 0; done < frames;) {
            const UInt32 count = std::min<UInt32>(kStepFrames, frames - done);
            self->spec_.render(self->spec_.core, reinterpret_cast<uint8_t *>(self->step_.data()),
                               count);
            float *at[kMaxChannels];
            for (UInt32 c = 0; c < self->channels_; ++c)
                at[c] = out[c] + done;
            TwJackDeinterleave(self->step_.data(), count, at, self->channels_);
            done += count;
        }
        return 0;
    }

    // libjack may call this on the process thread itself: it only marks the device lost, which
    // the core looks at each second.
    static void onShutdown(jack_status_t, const char *, void *arg) {
        static_cast<JackDevice *>(arg)->lost_.store(true, std::memory_order_release);
    }

    const JackLibrary &jack_;
    TwOutputSpec spec_;
    const UInt32 channels_;
    std::vector<int16_t> step_; // one step's interleaved frames, made before the client runs
    jack_client_t *client_ = nullptr;
    jack_port_t *ports_[kMaxChannels] = {};
    UInt32 period_ = 0;
    std::string deviceName_;
    std::atomic<bool> running_{false}, lost_{false};
};

std::unique_ptr<TwOutputDevice> openJack(const TwOutputSpec &spec, std::string *whyNot) {
    if (!isSigned16(spec.format)) {
        *whyNot = "the stream's format is not the 16-bit integer PCM this output plays";
        return nullptr;
    }
    const JackLibrary *jack = library(whyNot);
    if (jack == nullptr)
        return nullptr;
    auto device = std::make_unique<JackDevice>(*jack, spec);
    if (!device->open(whyNot))
        return nullptr; // the destructor closes the client
    return device;
}

// jackd2 makes its socket /dev/shm/jack_<server>_<uid>_0, the server named by
// JACK_DEFAULT_SERVER or "default". (PipeWire's JACK server has its own backend before this one.)
bool jackServerPresent() {
    const char *named = std::getenv("JACK_DEFAULT_SERVER");
    const std::string server = named && *named ? named : "default";
    const std::string socket =
        "/dev/shm/jack_" + server + "_" + std::to_string(unsigned(getuid())) + "_0";
    struct stat info;
    return stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

} // namespace

void TwJackDeinterleave(const int16_t *frames, UInt32 count, float *const *channels,
                        UInt32 channelCount) {
    for (UInt32 i = 0; i < count; ++i)
        for (UInt32 c = 0; c < channelCount; ++c)
            channels[c][i] = float(frames[i * channelCount + c]) / 32768.0f;
}

const TwOutputBackend kTwJackBackend = {"jack", jackServerPresent, openJack};
