// Tests of the thread start: a member function runs once on a new thread, the caller does not
// wait for it, the target lives as long as the run, and requests from many threads all run.
// Test threads and the threads started.
#include "platform/foundation/Thread.h"

#include "platform/foundation/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The voluntary context switches of this process's threads named name, summed: each is one
// sleep of the thread.
long wakeUps(const std::string &name) {
    long total = 0;
    DIR *tasks = opendir("/proc/self/task");
    while (dirent *task = tasks ? readdir(tasks) : nullptr) {
        std::string dir = std::string("/proc/self/task/") + task->d_name;
        std::string comm;
        std::getline(std::ifstream(dir + "/comm"), comm);
        if (comm != name)
            continue;
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(line.find(':') + 1));
    }
    if (tasks)
        closedir(tasks);
    return total;
}

struct Target {
    std::atomic<int> runs{0};
    std::atomic<bool> released{false};
    std::thread::id ranOn;
    std::atomic<bool> *destroyed = nullptr;

    void work() {
        ranOn = std::this_thread::get_id();
        runs++;
    }
    void waitForRelease() {
        released.wait(false);
        runs++;
    }
    ~Target() {
        if (destroyed != nullptr)
            *destroyed = true;
    }
};

TEST(Thread, RunsTheSelectorOnceOnAnotherThread) {
    ThreadPrepare();
    auto target = std::make_shared<Target>();
    ASSERT_TRUE(detachNewThreadSelector(&Target::work, target));
    ThreadWaitForDetached();
    EXPECT_EQ(target->runs.load(), 1);
    EXPECT_NE(target->ranOn, std::this_thread::get_id());
}

// The caller goes on while the started thread is still blocked in its work.
TEST(Thread, CallerDoesNotWait) {
    auto target = std::make_shared<Target>();
    ASSERT_TRUE(detachNewThreadSelector(&Target::waitForRelease, target));
    EXPECT_EQ(target->runs.load(), 0);
    target->released = true;
    target->released.notify_all();
    ThreadWaitForDetached();
    EXPECT_EQ(target->runs.load(), 1);
}

// The thread holds its own reference: the target outlives the caller's.
TEST(Thread, KeepsTheTargetAliveUntilTheRunEnds) {
    std::atomic<bool> destroyed{false};
    auto target = std::make_shared<Target>();
    target->destroyed = &destroyed;
    Target *raw = target.get();
    ASSERT_TRUE(detachNewThreadSelector(&Target::waitForRelease, std::move(target)));
    EXPECT_FALSE(destroyed.load());
    raw->released = true;
    raw->released.notify_all();
    ThreadWaitForDetached();
    EXPECT_TRUE(destroyed.load());
}

// Each request gets a thread of its own, whichever thread asked.
TEST(Thread, ManyRequestsFromManyThreadsAllRun) {
    constexpr int kAskers = 4, kEach = 200;
    std::vector<std::shared_ptr<Target>> targets;
    for (int i = 0; i < kAskers * kEach; i++)
        targets.push_back(std::make_shared<Target>());
    std::atomic<int> refused{0};
    std::vector<std::thread> askers;
    for (int a = 0; a < kAskers; a++)
        askers.emplace_back([&, a] {
            for (int i = 0; i < kEach; i++) {
                auto &target = targets[a * kEach + i];
                while (!detachNewThreadSelector(&Target::work, target)) {
                    refused++;
                    std::this_thread::yield();
                }
            }
        });
    for (auto &asker : askers)
        asker.join();
    ThreadWaitForDetached();
    int runs = 0;
    std::set<std::thread::id> threads;
    for (auto &target : targets) {
        runs += target->runs.load();
        threads.insert(target->ranOn);
    }
    EXPECT_EQ(runs, kAskers * kEach);
    EXPECT_GT(threads.size(), 1u);
}

// A real-time thread's request wakes the launcher by itself: the asker neither waits for it nor
// calls anything else, and nothing else looks on its behalf. The same holds for a real-time
// thread's log line and the writer.
TEST(Thread, ARealtimeRequestAndLineWakeTheirThreadsAtOnce) {
    ThreadPrepare();
    testing::internal::CaptureStderr();
    LogFlush();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long writer = wakeUps("tw-log"), launcher = wakeUps("tw-launcher");
    auto target = std::make_shared<Target>();
    std::thread([&] {
        LogMarkRealtimeThread();
        ASSERT_TRUE(detachNewThreadSelector(&Target::work, target));
        Log("a line handed over");
    }).join();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((target->runs.load() == 0 || wakeUps("tw-log") == writer) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(target->runs.load(), 1);
    EXPECT_GT(wakeUps("tw-launcher"), launcher);
    EXPECT_GT(wakeUps("tw-log"), writer);
    ThreadWaitForDetached();
    LogFlush();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("a line handed over\n"),
              std::string::npos);
}

// With nothing handed over, the log's writer and the launcher sleep: no thread looks "every so
// often", before a real-time thread has run or after.
TEST(Thread, TheWriterAndTheLauncherSleepWhileNothingIsHandedOver) {
    ThreadPrepare();
    for (int round = 0; round < 2; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const long writer = wakeUps("tw-log"), launcher = wakeUps("tw-launcher");
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        EXPECT_EQ(wakeUps("tw-log"), writer) << "round " << round;
        EXPECT_EQ(wakeUps("tw-launcher"), launcher) << "round " << round;
        auto target = std::make_shared<Target>();
        std::thread([&] {
            LogMarkRealtimeThread();
            ASSERT_TRUE(detachNewThreadSelector(&Target::work, target));
        }).join();
        ThreadWaitForDetached();
        ASSERT_EQ(target->runs.load(), 1);
    }
}

} // namespace
