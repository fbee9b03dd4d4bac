// The platform log at the end of a process: nothing is lost when a program returns from main,
// calls exit, or dies of SIGTERM or SIGINT, and a SIGINT the program ignores stays ignored.
// Test main thread; the program under test runs as a child process.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <sstream>
#include <string>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

struct ChildRun {
    std::string err;
    int status;
};

// Runs argv with standard error into a pipe; returns what came out and the wait status.
ChildRun run(std::vector<const char *> argv) {
    argv.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid;
    int spawned =
        posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char **>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    ChildRun result{"", -1};
    EXPECT_EQ(spawned, 0);
    char buffer[65536];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        result.err.append(buffer, size_t(n));
    close(fds[0]);
    if (spawned == 0)
        waitpid(pid, &result.status, 0);
    return result;
}

// Checks that every line the child logs before it ends is there, whole, once.
void expectEveryLine(const std::string &err, size_t destructorLines) {
    std::set<std::string> seen;
    std::istringstream in(err);
    int threadLines = 0;
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(seen.insert(line).second || line == "from a destructor") << "twice: " << line;
        int t, i, offset = 0;
        if (sscanf(line.c_str(), "thread %d line %d %n", &t, &i, &offset) == 2) {
            EXPECT_EQ(line.substr(size_t(offset)), std::string(size_t(40 + t * 30), char('a' + t)));
            ++threadLines;
        }
    }
    EXPECT_EQ(threadLines, 3 * 2000 + 200);
    EXPECT_TRUE(seen.count("last line"));
    size_t destructed = 0;
    for (size_t at = 0; (at = err.find("from a destructor\n", at)) != std::string::npos; ++at)
        ++destructed;
    EXPECT_EQ(destructed, destructorLines);
    EXPECT_FALSE(seen.count("not reached"));
}

TEST(LogExit, NothingLostWhenMainReturns) {
    ChildRun r = run({LOG_EXIT_CHILD, "return"});
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    expectEveryLine(r.err, 1);
}

TEST(LogExit, NothingLostOnExit) {
    ChildRun r = run({LOG_EXIT_CHILD, "exit"});
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 3);
    expectEveryLine(r.err, 1);
}

TEST(LogExit, NothingLostOnSigterm) {
    ChildRun r = run({LOG_EXIT_CHILD, "sigterm"});
    ASSERT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(WTERMSIG(r.status), SIGTERM);
    expectEveryLine(r.err, 0);
}

TEST(LogExit, NothingLostOnSigint) {
    ChildRun r = run({LOG_EXIT_CHILD, "sigint"});
    ASSERT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(WTERMSIG(r.status), SIGINT);
    expectEveryLine(r.err, 0);
}

TEST(LogExit, IgnoredSigintStaysIgnored) {
    std::string script = std::string("trap '' INT; exec ") + LOG_EXIT_CHILD + " ignored";
    ChildRun r = run({"/bin/sh", "-c", script.c_str()});
    ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_NE(r.err.find("survived SIGINT\n"), std::string::npos);
    expectEveryLine(r.err, 1);
}

TEST(LogExit, AForkedChildLogsAndExits) {
    ChildRun r = run({LOG_EXIT_CHILD, "fork"});
    ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_NE(r.err.find("from the forked child\n"), std::string::npos);
    EXPECT_NE(r.err.find("child ended with 0\n"), std::string::npos);
    // Only the parent writes what was queued before the fork; both processes run the destructor.
    expectEveryLine(r.err, 2);
}

} // namespace
