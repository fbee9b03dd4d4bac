// The tests' PulseAudio daemon: a real pulseaudio in a fresh directory of its own that the test
// starts, restarts and stops through server.sh, and a null sink's monitor recorded with parec at
// a long latency (as a desktop's idle sink would be). Test thread only.
#pragma once

#include "tests/servers/scripted_server.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace pulse {

// A running daemon in a fresh directory of its own; destroyed with the object.
class Server final : public servers::ScriptedServer {
  public:
    Server() : ScriptedServer(TIDEWELL_PULSE_SERVER, "tidewell-pulse") {}

    // No PipeWire server is found there either.
    std::map<std::string, std::string> environment() const override {
        return withBus({
            {"XDG_RUNTIME_DIR", dir() + "/run"},
            {"PULSE_RUNTIME_PATH", dir() + "/run/pulse"},
            {"PIPEWIRE_RUNTIME_DIR", dir() + "/run"},
            {"XDG_CONFIG_HOME", dir() + "/config"},
            {"XDG_STATE_HOME", dir() + "/state"},
            {"PULSE_STATE_PATH", dir() + "/state/pulse"},
            {"PULSE_CLIENTCONFIG", dir() + "/client.conf"},
            {"PULSE_SERVER", ""},
            {"PULSE_SINK", ""},
            {"PULSE_SOURCE", ""},
            {"PIPEWIRE_REMOTE", ""},
        });
    }
};

// The monitor of one of the server's sinks, recorded by parec (raw 16-bit stereo at 44,100 Hz,
// one 32-bit word a frame) into a file until stopped. At two seconds' latency, so that it holds
// the sink at no short latency of its own: while nothing plays, what it hears comes in pieces of
// up to two seconds.
class Recording {
  public:
    Recording(const Server &server, const std::string &sink, const std::string &path)
        : path_(path) {
        std::map<std::string, std::string> env = server.environment();
        std::vector<std::string> entries;
        for (char **each = environ; *each; ++each) {
            const std::string entry = *each;
            if (!env.count(entry.substr(0, entry.find('='))))
                entries.push_back(entry);
        }
        for (const auto &[name, value] : env)
            if (!value.empty())
                entries.push_back(name + "=" + value);
        std::vector<char *> envp;
        for (auto &entry : entries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        const std::string device = "--device=" + sink + ".monitor";
        std::vector<std::string> args = {"parec",          "--latency-msec=2000", device,
                                         "--format=s16le", "--rate=44100",        "--channels=2",
                                         "--raw"};
        std::vector<char *> argv;
        for (auto &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            std::FILE *out = std::fopen(path.c_str(), "wb");
            if (out == nullptr)
                _exit(126);
            dup2(fileno(out), 1);
            execvpe("parec", argv.data(), envp.data());
            _exit(127);
        }
        // Recording once the server lists it: what plays from then on is heard.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server.run("pactl list short source-outputs").empty() &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~Recording() { stop(); }
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;

    // The frames recorded so far.
    std::vector<uint32_t> frames() const {
        std::ifstream in(path_, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<uint32_t> out(bytes.size() / 4);
        std::copy_n(bytes.data(), out.size() * 4, reinterpret_cast<char *>(out.data()));
        return out;
    }
    // Waits until what was recorded satisfies the check (looked at every 100 ms).
    bool waitFor(const std::function<bool(const std::vector<uint32_t> &)> &check,
                 int timeoutMs) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!check(frames())) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }
    // Ends parec and returns what it recorded.
    std::vector<uint32_t> stop() {
        if (pid_ > 0) {
            kill(pid_, SIGINT);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        return frames();
    }

  private:
    std::string path_;
    pid_t pid_ = -1;
};

} // namespace pulse
