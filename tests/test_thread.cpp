// Tests of the thread start: a member function runs once on a new thread, the caller does not
// wait for it, the target lives as long as the run, and requests from many threads all run.
// Test threads and the threads started.
#include "platform/foundation/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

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

} // namespace
