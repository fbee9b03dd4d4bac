// The thread launcher and the log when the system gives few threads or none: each missing thread
// is said once, the work still gets done where it can, and the program ends with status 0. The
// child runs as a user of its own (the test runs as root) with RLIMIT_NPROC set, so that the
// kernel refuses the threads. Test main thread; the program under test is a child process.
#include <gtest/gtest.h>

#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct ChildRun {
    std::string out;
    std::string err;
    int status = -1;
};

std::string readAll(int fd) {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, size_t(n));
    return text;
}

// Runs the child as uid with at most processes processes and threads for that user.
ChildRun runLimited(uid_t uid, rlim_t processes) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(err[0]);
        rlimit limit{processes, processes};
        if (setgid(uid) != 0 || setuid(uid) != 0 || setrlimit(RLIMIT_NPROC, &limit) != 0)
            _exit(97);
        // The leak check needs a thread of its own, which the limit would refuse.
        const char *env[] = {"ASAN_OPTIONS=detect_leaks=0", nullptr};
        const char *argv[] = {THREAD_LIMIT_CHILD, nullptr};
        execve(THREAD_LIMIT_CHILD, const_cast<char **>(argv), const_cast<char **>(env));
        _exit(98);
    }
    close(out[1]);
    close(err[1]);
    ChildRun result;
    result.err = readAll(err[0]); // the child writes little, so one pipe at a time will do
    result.out = readAll(out[0]);
    close(out[0]);
    close(err[0]);
    waitpid(pid, &result.status, 0);
    return result;
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

struct LimitCase {
    const char *name;
    rlim_t processes;  // the child's main thread counts as one
    int writerLines;   // "Could not start the log writer"
    int launcherLines; // "Could not start the thread launcher"
    int refusedLines;  // "Could not start a thread"
    const char *ranAtOnce;
};

class ThreadLimits : public testing::TestWithParam<LimitCase> {};

TEST_P(ThreadLimits, EachMissingThreadIsSaidOnceAndTheProgramEndsWell) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the child as a user of its own";
    const LimitCase &c = GetParam();
    // A user with no other process: its count is the child's alone.
    uid_t uid = 61000 + uid_t(getpid() % 60000);
    ChildRun r = runLimited(uid, c.processes);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
    EXPECT_EQ(int(count(r.err, "Could not start the log writer (")), c.writerLines) << r.err;
    EXPECT_EQ(int(count(r.err, "Could not start the thread launcher (")), c.launcherLines) << r.err;
    EXPECT_EQ(int(count(r.err, "Could not start a thread (")), c.refusedLines) << r.err;
    EXPECT_EQ(count(r.err, "child up\n"), 1u) << r.err;
    EXPECT_EQ(count(r.err, "from the real-time side\n"), 1u) << r.err;
    EXPECT_EQ(count(r.err, "child done\n"), 1u) << r.err;
    EXPECT_NE(r.out.find(c.ranAtOnce), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("after the wait 1\n"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadLimits,
    testing::Values(
        // No thread at all: the log writes directly, the request waits for the wait, which runs it.
        LimitCase{"NoThread", 1, 1, 1, 1, "accepted 1 ran 0\n"},
        // The log writer only: the request waits for the wait, which runs it itself when refused
        // a thread.
        LimitCase{"WriterOnly", 2, 0, 1, 1, "accepted 1 ran 0\n"},
        // Writer and launcher, but no thread for the work: the launcher runs it.
        LimitCase{"NoWorkThread", 3, 0, 0, 1, "accepted 1 ran 1\n"},
        LimitCase{"Enough", 64, 0, 0, 0, "accepted 1 ran 1\n"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
