// A small program for the thread-limit tests: logs, then hands one request to the thread
// launcher from a thread marked real-time (its main thread, so that it needs no thread of its
// own), and says on standard output whether the request ran. Main thread and what it starts.
#include "platform/foundation/Log.h"
#include "platform/foundation/Thread.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace {
struct Work {
    std::atomic<int> runs{0};
    void run() { runs.fetch_add(1); }
};
} // namespace

int main() {
    Log("child up");
    ThreadPrepare();
    auto work = std::make_shared<Work>();
    LogMarkRealtimeThread();
    Log("from the real-time side");
    bool accepted = detachNewThreadSelector(&Work::run, work);
    // Up to three seconds for the request to run with nothing but its hand-over to wake the
    // launcher.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (work->runs.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("accepted %d ran %d\n", accepted ? 1 : 0, work->runs.load());
    ThreadWaitForDetached();
    std::printf("after the wait %d\n", work->runs.load());
    std::fflush(stdout);
    Log("child done");
    return 0;
}
