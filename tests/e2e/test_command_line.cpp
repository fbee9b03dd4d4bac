// The installed program's command line end to end: --help, --version and what it refuses, each
// answered with its exit status and nothing opened (no screen, no output, no song), on the
// terminal and with a display (Xvfb). Test thread only.
#include "e2e_process.h"

#include "../app_display.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace e2e;

namespace {
// The build's test prefix, or another installed tree (an unpacked package) named in the
// environment.
const std::string installedPrefix = std::getenv("TIDEWELL_TEST_PREFIX")
                                        ? std::getenv("TIDEWELL_TEST_PREFIX")
                                        : TIDEWELL_TEST_PREFIX;
const std::string leakSuppressions = TIDEWELL_LSAN_SUPPRESSIONS;

struct Ran {
    // The exit status, or -1 when the program was still running at the deadline (it launched:
    // with its input open it runs until told to quit) or died of a signal.
    int status = -1;
    std::string out, err;
};

void drain(int fd, std::string &into) {
    char buffer[4096];
    ssize_t count;
    while ((count = read(fd, buffer, sizeof buffer)) > 0)
        into.append(buffer, std::size_t(count));
}

// Runs the program with the arguments and the environment given on top of this process's one
// (an empty value removes the variable), its standard input a pipe left open, for at most
// timeoutMs.
Ran run(const std::vector<std::string> &arguments, const std::map<std::string, std::string> &env,
        int timeoutMs) {
    const std::string executable = installedPrefix + "/bin/tidewell";
    std::vector<std::string> entries;
    for (char **each = environ; *each; ++each) {
        std::string entry = *each;
        if (!env.count(entry.substr(0, entry.find('='))))
            entries.push_back(entry);
    }
    for (const auto &[name, value] : env)
        if (!value.empty())
            entries.push_back(name + "=" + value);
    std::vector<char *> envp, argv{const_cast<char *>(executable.c_str())};
    for (auto &entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);

    Ran ran;
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        return ran;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        execve(executable.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    bool exited = false;
    while (!exited && Clock::now() < deadline) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        poll(fds, 2, 20);
        drain(out[0], ran.out);
        drain(err[0], ran.err);
        exited = waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    drain(out[0], ran.out);
    drain(err[0], ran.err);
    for (int fd : {in[1], out[0], err[0]})
        close(fd);
    if (exited && WIFEXITED(status))
        ran.status = WEXITSTATUS(status);
    return ran;
}

const std::string tryHelp = "Try 'tidewell --help' for more information.\n";

class CommandLine : public testing::TestWithParam<bool> {};
} // namespace

TEST_P(CommandLine, AnswersWithoutOpeningAnything) {
    const bool display = GetParam();
    if (display) {
        ASSERT_TRUE(testdisplay::start()) << "Xvfb did not start";
    }
    // What each command line prints: the usage is told by its first line and its two options.
    const std::string usage = "usage";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"--version"}, 0, "Tidewell " TIDEWELL_VERSION "\n", ""},
        {{"--bogus"}, 2, "", "tidewell: unknown option '--bogus'\n" + tryHelp},
        {{"-x"}, 2, "", "tidewell: unknown option '-x'\n" + tryHelp},
        {{"--help=all"}, 2, "", "tidewell: unknown option '--help=all'\n" + tryHelp},
        {{"song.mp3"}, 2, "", "tidewell: unexpected argument 'song.mp3'\n" + tryHelp},
        // The first argument decides.
        {{"--help", "--bogus"}, 0, usage, ""},
        {{"--version", "--help"}, 0, "Tidewell " TIDEWELL_VERSION "\n", ""},
        {{"--bogus", "--help"}, 2, "", "tidewell: unknown option '--bogus'\n" + tryHelp},
        // After "--" nothing is an option.
        {{"--", "--help"}, 2, "", "tidewell: unexpected argument '--help'\n" + tryHelp},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &argument : c.arguments)
            line += " " + argument;
        SCOPED_TRACE("tidewell" + line + (display ? " on a display" : " on the terminal"));
        Scratch scratch;
        // A launch would open the screen (the terminal's says so on standard error; the window's
        // loop never ends by itself) and the output (SDL's disk driver makes the capture file),
        // and would then wait for a key.
        Ran ran = run(c.arguments, diskRunEnvironment(scratch.capture(), display, leakSuppressions),
                      10000);
        EXPECT_EQ(ran.status, c.status);
        if (c.out == usage) {
            EXPECT_EQ(ran.out.rfind("Usage: tidewell [OPTION]\n", 0), 0u) << ran.out;
            EXPECT_NE(ran.out.find("\n  -h, --help "), std::string::npos) << ran.out;
            EXPECT_NE(ran.out.find("\n      --version "), std::string::npos) << ran.out;
        } else {
            EXPECT_EQ(ran.out, c.out);
        }
        EXPECT_EQ(ran.err, c.err);
        EXPECT_FALSE(std::filesystem::exists(scratch.capture())) << "the output was opened";
    }
}

INSTANTIATE_TEST_SUITE_P(Screens, CommandLine, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "Window" : "Terminal";
                         });
