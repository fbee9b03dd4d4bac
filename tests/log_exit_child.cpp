// A small program for the log's exit tests: logs from several threads, then ends the way its
// argument says (return, exit, SIGTERM, SIGINT, an ignored SIGINT, or after a fork). Its own
// threads.
#include "platform/foundation/Log.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Destroyed at exit, before or after the log's own teardown: its line must arrive either way.
struct LogsWhenDestroyed {
    ~LogsWhenDestroyed() { Log("from a destructor"); }
} logsWhenDestroyed;

// 3 plain threads log 2000 lines each, a real-time one 200 (fewer than the queue keeps for it).
void logFromThreads() {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            const bool realtime = t == 3;
            if (realtime)
                LogMarkRealtimeThread();
            std::string padding(size_t(40 + t * 30), char('a' + t));
            for (int i = 0; i < (realtime ? 200 : 2000); ++i)
                Log("thread %d line %d %s", t, i, padding.c_str());
        });
    for (std::thread &thread : threads)
        thread.join();
}

} // namespace

int main(int argc, char **argv) {
    const char *how = argc > 1 ? argv[1] : "return";
    logFromThreads();
    Log("last line");
    if (!strcmp(how, "exit"))
        exit(3);
    if (!strcmp(how, "sigterm") || !strcmp(how, "sigint")) {
        kill(getpid(), !strcmp(how, "sigterm") ? SIGTERM : SIGINT);
        pause();
        Log("not reached");
    }
    if (!strcmp(how, "fork")) {
        pid_t pid = fork();
        if (pid == 0) {
            Log("from the forked child");
            exit(0); // runs the log's teardown in a process that has no writer
        }
        int status = 0;
        waitpid(pid, &status, 0);
        Log("child ended with %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    if (!strcmp(how, "ignored")) {
        raise(SIGINT);
        Log("survived SIGINT");
    }
    return 0;
}
