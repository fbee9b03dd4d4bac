// The JACK tests' server and recorder: a private jackd started and stopped through server.sh, and
// a JACK client of the test's own that records the player's ports as 16-bit frames, opening again
// and reconnecting whenever the server comes back. Test thread; the recorder's callbacks: libjack's
// threads; its connector: a thread of its own.
#pragma once

#include "tests/e2e/e2e_process.h"
#include "tests/servers/scripted_server.h"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace jack {

using e2e::Frames;

// A running jackd in a fresh directory of its own; destroyed with the object.
class Server final : public servers::ScriptedServer {
  public:
    Server() : ScriptedServer(TIDEWELL_JACK_SERVER, "tidewell-jack") {}

    // The name server.sh gives the server; no PipeWire or PulseAudio server is found there.
    std::map<std::string, std::string> environment() const override {
        return {{"JACK_DEFAULT_SERVER", "tw-" + dir().substr(dir().rfind('/') + 1)},
                {"JACK_NO_START_SERVER", "1"},
                {"XDG_RUNTIME_DIR", dir() + "/run"},
                {"PULSE_SERVER", ""},
                {"PIPEWIRE_REMOTE", ""},
                {"JACK_PROMISCUOUS_SERVER", ""}};
    }
};

// Records every cycle of the server's that runs while it is connected to the player's two ports
// (the first two output ports of the client whose name the pattern matches: the JACK backend's
// "Tidewell:out_1" and "out_2", or the "out_000" and "out_001" of ALSA's JACK plugin): float
// samples back to 16 bits as lrintf(x * 32768), clamped, exact for what the player gives as
// sample / 32768. The server's environment must be this process's (Server::enterEnvironment)
// before it is made.
class Recorder {
  public:
    explicit Recorder(std::string player = "^Tidewell:")
        : player_(std::move(player)), connector_([this] { run(); }) {}
    ~Recorder() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        connector_.join();
    }

    // Whether both ports are connected to the player's, waiting at most the time given.
    bool waitConnected(int milliseconds) {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (!connected_.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return connected_.load();
    }

    // The frames recorded since the last take.
    Frames take() {
        std::lock_guard lock(mutex_);
        Frames taken;
        taken.swap(frames_);
        frames_.reserve(60 * 44100);
        return taken;
    }

  private:
    void run() {
        jack_set_error_function([](const char *) {}); // a server not there yet is no error here
        std::unique_lock lock(mutex_);
        frames_.reserve(60 * 44100);
        while (!quit_) {
            lock.unlock();
            step();
            lock.lock();
            wake_.wait_for(lock, std::chrono::milliseconds(5));
        }
        lock.unlock();
        if (client_)
            jack_client_close(client_);
    }

    // Opens when there is no client, closes a client whose server went, connects what is not.
    void step() {
        if (client_ && dead_.load()) {
            connected_ = false;
            jack_client_close(client_);
            client_ = nullptr;
        }
        if (!client_) {
            client_ = jack_client_open("tw-recorder", JackNoStartServer, nullptr);
            if (!client_)
                return;
            dead_ = false;
            in_[0] =
                jack_port_register(client_, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
            in_[1] =
                jack_port_register(client_, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
            jack_set_process_callback(client_, onProcess, this);
            jack_on_info_shutdown(client_, onShutdown, this);
            jack_set_port_registration_callback(client_, onRegistration, this);
            jack_activate(client_);
        }
        if (connected_.load())
            return;
        const char **ports =
            jack_get_ports(client_, player_.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        bool both = ports && ports[0] && ports[1];
        for (int c = 0; c < 2 && both; ++c) {
            const int result = jack_connect(client_, ports[c], jack_port_name(in_[c]));
            both = result == 0 || result == EEXIST;
        }
        jack_free(ports);
        connected_ = both;
    }

    static int onProcess(jack_nframes_t count, void *arg) {
        auto *self = static_cast<Recorder *>(arg);
        const float *in[2];
        for (int c = 0; c < 2; ++c)
            in[c] = static_cast<const float *>(jack_port_get_buffer(self->in_[c], count));
        if (!self->connected_.load())
            return 0;
        auto sample = [](float x) {
            return uint16_t(int16_t(std::clamp(lrintf(x * 32768.0f), -32768L, 32767L)));
        };
        std::lock_guard lock(self->mutex_);
        for (jack_nframes_t i = 0; i < count; ++i)
            self->frames_.push_back(sample(in[0][i]) | uint32_t(sample(in[1][i])) << 16);
        return 0;
    }

    static void onShutdown(jack_status_t, const char *, void *arg) {
        auto *self = static_cast<Recorder *>(arg);
        self->connected_ = false;
        self->dead_ = true;
    }

    // The player's ports appeared: connect now rather than at the next step.
    static void onRegistration(jack_port_id_t, int registered, void *arg) {
        if (registered)
            static_cast<Recorder *>(arg)->wake_.notify_all();
    }

    const std::string player_; // a pattern of the player's port names
    std::mutex mutex_;
    std::condition_variable wake_;
    bool quit_ = false;
    Frames frames_;
    jack_client_t *client_ = nullptr; // the connector's
    jack_port_t *in_[2] = {};
    std::atomic<bool> connected_{false}, dead_{false};
    std::thread connector_; // last: it runs once the rest is made
};

} // namespace jack
