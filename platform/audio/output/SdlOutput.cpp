// The SDL backend: SDL2's audio device, for what the sound servers' own backends do not cover
// (ALSA, and the disk and dummy drivers the tests capture with; Debian 12's SDL 2.26 has no JACK
// driver, which the JACK backend stands in for). SDL2 is loaded with dlopen when this backend
// first opens. Control calls: the output core's thread; sdlCallback: SDL's audio thread (the
// render thread); eventWatch: whichever thread pushes an SDL event.
#include "platform/audio/output/OutputBackend.h"

#include "platform/foundation/DynamicLibrary.h"

#include <SDL.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

#define TW_SDL_FUNCTIONS(X)                                                                        \
    X(SDL_SetHint)                                                                                 \
    X(SDL_InitSubSystem)                                                                           \
    X(SDL_QuitSubSystem)                                                                           \
    X(SDL_TLSCleanup)                                                                              \
    X(SDL_GetError)                                                                                \
    X(SDL_free)                                                                                    \
    X(SDL_GetCurrentAudioDriver)                                                                   \
    X(SDL_GetDefaultAudioInfo)                                                                     \
    X(SDL_OpenAudioDevice)                                                                         \
    X(SDL_CloseAudioDevice)                                                                        \
    X(SDL_PauseAudioDevice)                                                                        \
    X(SDL_GetAudioDeviceStatus)                                                                    \
    X(SDL_AddEventWatch)
TW_DYNAMIC_LIBRARY(SdlLibrary, TW_SDL_FUNCTIONS)

// SDL's own order puts the sound servers first; they have backends of their own here, so SDL is
// asked for the rest. SDL_AUDIODRIVER in the environment still decides when set.
constexpr const char *kDriverOrder = "alsa,jack,sndio,oss,pipewire,pulseaudio";
// SDL's pulseaudio driver asks the server for a target length of one period, of which the server
// keeps part as its own quantum: shorter periods drop (see docs/output-periods.md).
constexpr UInt32 kPulseDriverPeriodFrames = 2048;
constexpr Uint32 kSubsystems = SDL_INIT_AUDIO | SDL_INIT_EVENTS;

// Loaded once for the process; the table never changes after.
const SdlLibrary *library(std::string *whyNot) {
    return TwLoadLibraryOnce<SdlLibrary>("libSDL2-2.0.so.0", whyNot);
}

SDL_AudioFormat sdlFormatFor(const AudioStreamBasicDescription &f) {
    const bool isFloat = f.mFormatFlags & kAudioFormatFlagIsFloat;
    const bool isSigned = f.mFormatFlags & kAudioFormatFlagIsSignedInteger;
    const bool bigEndian = f.mFormatFlags & kAudioFormatFlagIsBigEndian;
    if (isFloat)
        return f.mBitsPerChannel == 32 ? (bigEndian ? AUDIO_F32MSB : AUDIO_F32LSB) : 0;
    switch (f.mBitsPerChannel) {
    case 8:
        return isSigned ? AUDIO_S8 : AUDIO_U8;
    case 16:
        return isSigned ? (bigEndian ? AUDIO_S16MSB : AUDIO_S16LSB) : 0;
    case 32:
        return isSigned ? (bigEndian ? AUDIO_S32MSB : AUDIO_S32LSB) : 0;
    default:
        return 0;
    }
}

class SdlDevice;

// The open devices, for SDL's event watch; set while SDL starts, when the devices it finds are
// not changes.
struct Devices {
    std::mutex mutex;
    std::vector<SdlDevice *> open;
    std::atomic<bool> quiet{false};
};
Devices &devices() {
    static auto *d = new Devices;
    return *d;
}

class SdlDevice final : public TwOutputDevice {
  public:
    SdlDevice(const SdlLibrary &sdl, const TwOutputSpec &spec) : sdl_(sdl), spec_(spec) {}

    ~SdlDevice() override {
        {
            std::lock_guard lock(devices().mutex);
            std::erase(devices().open, this);
        }
        if (id_ != 0)
            sdl_.SDL_CloseAudioDevice(id_);
        sdl_.SDL_QuitSubSystem(kSubsystems);
        sdl_.SDL_TLSCleanup(); // SDL's per-thread state of a thread SDL did not make
    }

    bool open(std::string *whyNot) {
        const char *current = sdl_.SDL_GetCurrentAudioDriver();
        driver_ = current ? current : "";
        const AudioStreamBasicDescription &format = spec_.format;
        bytesPerFrame_ = format.mBytesPerFrame;
        period_ = driver_ == "pulseaudio" ? kPulseDriverPeriodFrames : spec_.periodFrames;
        SDL_AudioSpec want{};
        want.freq = int(std::lround(format.mSampleRate));
        want.format = sdlFormatFor(format);
        want.channels = Uint8(format.mChannelsPerFrame);
        want.samples = Uint16(period_);
        want.callback = sdlCallback;
        want.userdata = this;
        // No changes allowed: SDL converts to whatever the device wants, so every callback gets
        // exactly one period in the stream's format.
        SDL_AudioSpec obtained{};
        id_ = sdl_.SDL_OpenAudioDevice(nullptr, 0, &want, &obtained, 0);
        if (id_ == 0) {
            *whyNot = sdl_.SDL_GetError();
            return false;
        }
        std::lock_guard lock(devices().mutex);
        devices().open.push_back(this);
        return true;
    }

    void start() override { sdl_.SDL_PauseAudioDevice(id_, 0); }
    void stop() override { sdl_.SDL_PauseAudioDevice(id_, 1); }
    bool lost() const override { return lost_.load(std::memory_order_acquire); }

    std::string deviceName() override {
        char *name = nullptr;
        SDL_AudioSpec spec{};
        std::string text;
        if (sdl_.SDL_GetDefaultAudioInfo(&name, &spec, 0) == 0 && name) {
            text = name;
            sdl_.SDL_free(name);
        }
        return text;
    }

    UInt32 periodFrames() const override { return period_; }
    std::string description() const override { return "SDL driver \"" + driver_ + "\""; }
    bool stallMeansLost() const override { return driver_ != "disk" && driver_ != "dummy"; }
    bool realtime() const override { return driver_ != "disk"; }
    UInt32 drainMilliseconds() const override {
        return UInt32(2 * 1000.0 * period_ / spec_.format.mSampleRate);
    }

    // SDL's event watch: this device removed, or another output device added.
    void heard(const SDL_Event &event) {
        if (event.type == SDL_AUDIODEVICEREMOVED) {
            spec_.notify(spec_.core, TwOutputEvent::deviceRemoved);
            if (event.adevice.which == id_) {
                lost_.store(true, std::memory_order_release);
                spec_.notify(spec_.core, TwOutputEvent::lost);
            }
        } else if (event.type == SDL_AUDIODEVICEADDED) {
            spec_.notify(spec_.core, TwOutputEvent::deviceAdded);
        }
    }

  private:
    static void SDLCALL sdlCallback(void *userdata, Uint8 *stream, int len) {
        auto *self = static_cast<SdlDevice *>(userdata);
        // SDL goes on calling back into a buffer it drops once it found the device gone: the song
        // must hold its place instead.
        if (self->sdl_.SDL_GetAudioDeviceStatus(self->id_) != SDL_AUDIO_PLAYING) {
            self->lost_.store(true, std::memory_order_release);
            std::memset(stream, 0, size_t(len));
            return;
        }
        self->spec_.render(self->spec_.core, stream, UInt32(len) / self->bytesPerFrame_);
    }

    const SdlLibrary &sdl_;
    TwOutputSpec spec_;
    std::string driver_;
    UInt32 bytesPerFrame_ = 0, period_ = 0;
    SDL_AudioDeviceID id_ = 0;
    std::atomic<bool> lost_{false};
};

int SDLCALL eventWatch(void *, SDL_Event *event) {
    if ((event->type != SDL_AUDIODEVICEADDED && event->type != SDL_AUDIODEVICEREMOVED) ||
        event->adevice.iscapture || devices().quiet.load())
        return 1;
    std::lock_guard lock(devices().mutex);
    for (SdlDevice *device : devices().open)
        device->heard(*event);
    return 1;
}

// The stream's identity for SDL's server drivers: SDL's hints carry the name and role; the icon
// goes through each client library's own properties from the environment.
void describeStream(const SdlLibrary &sdl, const TwOutputSpec &spec) {
    sdl.SDL_SetHint(SDL_HINT_APP_NAME, spec.applicationName.c_str());
    sdl.SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, spec.applicationName.c_str());
    sdl.SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, spec.mediaName.c_str());
    sdl.SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_ROLE, spec.mediaRole.c_str());
    const std::string pipewire = "application.name=\"" + spec.applicationName +
                                 "\" application.icon-name=\"" + spec.iconName +
                                 "\" media.role=\"Music\"";
    setenv("PIPEWIRE_PROPS", pipewire.c_str(), 0);
    const std::string pulse =
        "application.icon_name=" + spec.iconName + " media.role=" + spec.mediaRole;
    setenv("PULSE_PROP", pulse.c_str(), 0);
}

std::unique_ptr<TwOutputDevice> openSdl(const TwOutputSpec &spec, std::string *whyNot) {
    if (sdlFormatFor(spec.format) == 0) {
        *whyNot = "the stream's format is not one SDL plays";
        return nullptr;
    }
    const SdlLibrary *sdl = library(whyNot);
    if (sdl == nullptr)
        return nullptr;
    // SDL would otherwise turn SIGINT and SIGTERM into events nobody reads.
    sdl->SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    sdl->SDL_SetHint(SDL_HINT_AUDIODRIVER, kDriverOrder);
    // The render thread makes itself real-time; SDL's own attempt does not take effect.
    sdl->SDL_SetHint(SDL_HINT_THREAD_FORCE_REALTIME_TIME_CRITICAL, "0");
    describeStream(*sdl, spec);
    devices().quiet.store(true);
    const int failed = sdl->SDL_InitSubSystem(kSubsystems);
    devices().quiet.store(false);
    if (failed != 0) {
        *whyNot = sdl->SDL_GetError();
        sdl->SDL_TLSCleanup();
        return nullptr;
    }
    // SDL calls the watch under a lock of its own, and the watch takes the devices' lock: the
    // watch is added without holding the devices' lock, or the two would be taken in both orders.
    static std::once_flag watchAdded;
    std::call_once(watchAdded, [sdl] { sdl->SDL_AddEventWatch(eventWatch, nullptr); });
    auto device = std::make_unique<SdlDevice>(*sdl, spec);
    const bool opened = device->open(whyNot);
    sdl->SDL_TLSCleanup(); // SDL's per-thread state of the opening thread, which SDL did not make
    if (!opened)
        return nullptr; // the destructor lets SDL's audio go
    return device;
}

bool fileExists(const std::string &path) {
    struct stat info;
    return !path.empty() && stat(path.c_str(), &info) == 0;
}

// Only SDL's own server drivers, when the environment asks for one, have a server to wait for.
bool sdlServerPresent() {
    const char *forced = std::getenv("SDL_AUDIODRIVER");
    if (!forced || (!std::strstr(forced, "pipewire") && !std::strstr(forced, "pulse")))
        return false;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string dir = runtime ? runtime : "";
    if (dir.empty())
        return false;
    return fileExists(dir + "/pipewire-0") || fileExists(dir + "/pulse/native");
}

} // namespace

const TwOutputBackend kTwSdlBackend = {"sdl", sdlServerPresent, openSdl};
