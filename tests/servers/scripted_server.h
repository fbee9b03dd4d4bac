// A sound server that a test starts through a script of the tests' own (tests/pipewire/server.sh,
// tests/pulse/server.sh): in a fresh directory, started with the object and destroyed with it,
// stopped and started again at will; commands run with its environment. Test thread only.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

namespace servers {

class ScriptedServer {
  public:
    // The script as `script DIR start|stop|destroy`, the directory under /tmp named from stem.
    ScriptedServer(std::string script, const std::string &stem) : script_(std::move(script)) {
        std::string name = "/tmp/" + stem + "-XXXXXX";
        dir_ = mkdtemp(name.data());
        started_ = call("start");
    }
    virtual ~ScriptedServer() { call("destroy"); }
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    bool started() const { return started_; }
    bool stop() { return call("stop"); }
    bool start() { return call("start"); }
    const std::string &dir() const { return dir_; }

    // What a client of this server needs in its environment (an empty value: unset it).
    virtual std::map<std::string, std::string> environment() const = 0;

    // Runs a shell command with this server's environment; its standard output.
    std::string run(const std::string &command) const {
        std::string prefix;
        for (const auto &[name, value] : environment())
            prefix +=
                value.empty() ? "unset " + name + "; " : "export " + name + "='" + value + "'; ";
        std::string output;
        std::FILE *pipe = popen((prefix + command + " 2>/dev/null").c_str(), "r");
        if (!pipe)
            return output;
        char buffer[4096];
        size_t count;
        while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, count);
        pclose(pipe);
        return output;
    }

    // The server's environment in this process, for a client made here (a backend itself).
    void enterEnvironment() const {
        for (const auto &[name, value] : environment()) {
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
    }

  protected:
    // The environment with the private session bus the script started, when it did.
    std::map<std::string, std::string> withBus(std::map<std::string, std::string> env) const {
        std::ifstream bus(dir_ + "/bus");
        std::string address;
        if (std::getline(bus, address) && !address.empty())
            env["DBUS_SESSION_BUS_ADDRESS"] = address;
        return env;
    }

  protected:
    // The script's command (start, stop, or one of the script's own), true when it succeeded.
    bool call(const std::string &command) const {
        const std::string line = "'" + script_ + "' '" + dir_ + "' " + command;
        return std::system(line.c_str()) == 0;
    }

  private:
    std::string script_;
    std::string dir_;
    bool started_ = false;
};

} // namespace servers
