// The platform log in one process: message formatting, whole lines in order from several threads,
// no allocation on a real-time thread, a resident size that logging leaves flat, and the
// lost-lines report when the queue is full.
// Test main thread and the threads the tests start.
#include "platform/foundation/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

// Counting allocations: the sanitizers' allocation hooks, or else malloc itself replaced.
namespace {
constinit thread_local bool countAllocations = false;
std::atomic<int> allocations{0};
void countOne() {
    if (countAllocations)
        allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *));
namespace {
const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(
    [](const volatile void *, size_t) { countOne(); }, [](const volatile void *) {});
} // namespace
#else
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *malloc(size_t size) {
    countOne();
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
    countOne();
    return __libc_calloc(count, size);
}
void *realloc(void *old, size_t size) {
    countOne();
    return __libc_realloc(old, size);
}
}
namespace {
const int hooksInstalled = 1;
} // namespace
#endif

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Everything the log writes while body runs.
std::string logged(const std::function<void()> &body) {
    LogFlush();
    CaptureStderr();
    body();
    LogFlush();
    return GetCapturedStderr();
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

struct FormatCase {
    const char *name;
    std::function<void()> log;
    std::string expected;
};

TEST(Log, FormatsOneMessagePerCall) {
    const std::string long600(600, 'x');
    const std::string long10000(10000, 'y');
    const FormatCase cases[] = {
        {"plain", [] { Log("plain"); }, "plain\n"},
        {"ends in a newline", [] { Log("ends\n"); }, "ends\n"},
        {"empty", [] { Log(""); }, "\n"},
        {"two lines", [] { Log("two\nlines"); }, "two\nlines\n"},
        {"paths",
         [] {
             Log("Opened %@, then %@.", std::string("/share/midnight-ride.mp3"),
                 std::optional<std::string>());
         },
         "Opened /share/midnight-ride.mp3, then (null).\n"},
        {"a present optional path", [] { Log("%@", std::optional<std::string>("/a b/c")); },
         "/a b/c\n"},
        {"percent signs", [] { Log("100%% sure, %%@ stays"); }, "100% sure, %@ stays\n"},
        {"a path with a width", [] { Log("[%-6@|%4@] @", std::string("ab"), std::string("c")); },
         "[ab    |   c] @\n"},
        {"percent signs with a path", [] { Log("%%@ %@ %%", std::string("p")); }, "%@ p %\n"},
        {"numbers", [] { Log("%ld %lld %lu %d %f", long(-1), 5LL, 7UL, -3, 0.5); },
         "-1 5 7 -3 0.500000\n"},
        {"more than one record", [&] { Log("%s", long600.c_str()); }, long600 + "\n"},
        {"cut", [&] { Log("%s", long10000.c_str()); }, std::string(4090, 'y') + "[...]\n"},
        {"exactly the longest", [] { Log("%s", std::string(4095, 'z').c_str()); },
         std::string(4095, 'z') + "\n"},
    };
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(logged(c.log), c.expected);
    }
}

// In a locale that writes a decimal comma the lines read as in any other ("Sample Rate:
// 44100.000000"). The locale is made for the test, as a desktop in Germany would have it.
TEST(Log, NumbersAreWrittenTheSameInEveryLocale) {
    char dir[] = "/tmp/tidewell-locale-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string made =
        std::string("localedef -i de_DE -c -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(made.c_str()) != 0)
        GTEST_SKIP() << "localedef could not make de_DE.UTF-8";
    setenv("LOCPATH", dir, 1);
    ASSERT_NE(setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    char comma[32];
    std::snprintf(comma, sizeof comma, "%f", 0.5);
    EXPECT_STREQ(comma, "0,500000") << "the locale writes a decimal comma";
    const std::string text = logged([] { Log("Sample Rate: %f", 44100.0); });
    setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
    std::system((std::string("rm -rf ") + dir).c_str());
    EXPECT_EQ(text, "Sample Rate: 44100.000000\n");
}

// Several threads log at once, in messages of one to several records: every line arrives whole,
// and each thread's lines arrive in the order that thread logged them.
TEST(Log, LinesFromSeveralThreadsComeOutWholeAndInOrder) {
    constexpr int kThreads = 4, kMessages = 3000;
    std::string out = logged([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < kMessages; ++i) {
                    std::string payload(size_t(i * 37 % 1400), char('a' + t));
                    Log("thread %d message %d %s|", t, i, payload.c_str());
                }
            });
        for (std::thread &thread : threads)
            thread.join();
    });

    int next[kThreads] = {};
    int count = 0;
    for (const std::string &line : lines(out)) {
        int t = -1, i = -1, offset = 0;
        ASSERT_EQ(sscanf(line.c_str(), "thread %d message %d %n", &t, &i, &offset), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        ASSERT_EQ(i, next[t]) << "thread " << t;
        ++next[t];
        std::string payload(size_t(i * 37 % 1400), char('a' + t));
        ASSERT_EQ(line.substr(size_t(offset)), payload + "|") << "thread " << t << " message " << i;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kMessages);
}

// Messages logged one after the other by different threads keep that order, a real-time
// thread's as well.
TEST(Log, OrderAcrossThreadsIsTheOrderOfLogging) {
    constexpr int kRounds = 400;
    std::string out = logged([] {
        std::atomic<int> turn{0};
        std::thread ping([&] {
            for (int i = 0; i < kRounds; ++i) {
                while (turn.load() != 2 * i)
                    std::this_thread::yield();
                Log("ping %d", i);
                turn.store(2 * i + 1);
            }
        });
        std::thread pong([&] {
            LogMarkRealtimeThread();
            for (int i = 0; i < kRounds; ++i) {
                while (turn.load() != 2 * i + 1)
                    std::this_thread::yield();
                Log("pong %d", i);
                turn.store(2 * i + 2);
            }
        });
        ping.join();
        pong.join();
    });
    std::string expected;
    for (int i = 0; i < kRounds; ++i)
        expected += "ping " + std::to_string(i) + "\npong " + std::to_string(i) + "\n";
    EXPECT_EQ(out, expected);
}

TEST(Log, RealtimeThreadAllocatesNothing) {
    ASSERT_TRUE(hooksInstalled);
    // The counter itself counts: a plain thread allocates for a long std::string.
    int plainAllocations = -1, realtimeAllocations = -1;
    std::string out = logged([&] {
        std::thread([&] {
            countAllocations = true;
            allocations = 0;
            std::string text(1000, 'p');
            Log("plain %@", text);
            plainAllocations = allocations.load();
            countAllocations = false;
        }).join();
        std::thread([&] {
            LogMarkRealtimeThread();
            const std::string path = "/share/tidewell/midnight-ride.mp3";
            const std::optional<std::string> absent;
            const std::string longText(3000, 'r');
            countAllocations = true;
            allocations = 0;
            Log("Song %@ at %@", path, absent);
            Log("%d frames, %ld, %lld, %lu, %f", 128, -1L, 8388608LL, 4294967295UL, 44100.0);
            Log("%s", longText.c_str());
            Log("done\n");
            realtimeAllocations = allocations.load();
            countAllocations = false;
        }).join();
    });
    EXPECT_GT(plainAllocations, 0);
    EXPECT_EQ(realtimeAllocations, 0);
    EXPECT_EQ(out, "plain " + std::string(1000, 'p') +
                       "\nSong /share/tidewell/midnight-ride.mp3 at (null)\n"
                       "128 frames, -1, 8388608, 4294967295, 44100.000000\n" +
                       std::string(3000, 'r') + "\ndone\n");
}

// VmRSS in kB, read without allocating (an allocation could itself take pages); -1 if unknown.
long residentKilobytes() {
    char text[4096];
    int fd = open("/proc/self/status", O_RDONLY);
    ssize_t size = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
    if (fd >= 0)
        close(fd);
    if (size <= 0)
        return -1;
    text[size] = '\0';
    const char *line = strstr(text, "VmRSS:");
    return line ? strtol(line + 6, nullptr, 10) : -1;
}

// The queue is resident from the start: several turns of it in short lines, as a long song's
// refills log them, leave the resident size as it was. Were its pages taken as the messages
// reached them, the first turn would add half a MiB. In a process of its own (as ctest runs each
// test): in one that already logged a turn, the pages are there either way.
TEST(Log, ShortLinesDoNotGrowTheResidentSize) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's shadow of the records grows as they are written";
#endif
    LogFlush();
    int savedStderr = dup(STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY);
    ASSERT_GE(null, 0);
    dup2(null, STDERR_FILENO);
    close(null);
    for (int i = 0; i < 64; ++i)
        Log("Available Bytes not enough: %d", 6291454 + i);
    LogFlush();
    const long before = residentKilobytes();
    for (int i = 0; i < 4096; ++i)
        Log("Available Bytes not enough: %d", 6291454 - i);
    LogFlush();
    const long after = residentKilobytes();
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);
    ASSERT_GT(before, 0);
    // Half of the queue's 512 kB: room for what AddressSanitizer's runtime takes once (64 kB).
    EXPECT_LT(after - before, 256) << "kB the resident size grew by";
}

// Waits (up to ten seconds) until the log's writer thread is inside write(2), as /proc shows it.
// The writer names itself once it runs, so it is looked for again at each try.
bool writerBlocksInWrite() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
            std::string name;
            long number = -1;
            if (std::ifstream(entry.path() / "comm") >> name && name == "tw-log" &&
                std::ifstream(entry.path() / "syscall") >> number && number == SYS_write)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// With standard error blocked, a real-time thread fills the queue: what does not fit is counted
// and reported in one line, and the rest arrives in order.
TEST(Log, FullQueueDropsRealtimeLinesAndSaysHowMany) {
    constexpr int kMessages = 3000;
    LogFlush();
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    int savedStderr = dup(STDERR_FILENO);
    dup2(pipeFds[1], STDERR_FILENO);
    close(pipeFds[1]);
    // Fill the pipe, so that the writer's next write blocks.
    fcntl(STDERR_FILENO, F_SETFL, O_NONBLOCK);
    size_t filler = 0;
    char block[4096];
    memset(block, '.', sizeof block);
    for (ssize_t n; (n = write(STDERR_FILENO, block, sizeof block)) > 0;)
        filler += size_t(n);
    // A full block no longer fits, but up to a block's worth less may: fill that too.
    for (ssize_t n; (n = write(STDERR_FILENO, block, 1)) > 0;)
        filler += size_t(n);
    fcntl(STDERR_FILENO, F_SETFL, 0);
    // The writer waits in write(2) before the real-time thread logs, so that all it drops is
    // dropped while the writer cannot take anything: one count, reported once.
    Log("the writer is blocked");
    const bool blocked = writerBlocksInWrite();

    std::thread([] {
        LogMarkRealtimeThread();
        for (int i = 0; i < kMessages; ++i)
            Log("realtime %d", i);
    }).join();

    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
            received.append(buffer, size_t(n));
    });
    LogFlush();
    dup2(savedStderr, STDERR_FILENO); // closes the pipe's last write end: the reader ends
    close(savedStderr);
    reader.join();
    close(pipeFds[0]);

    EXPECT_TRUE(blocked) << "the log's writer was never seen waiting in write(2)";
    ASSERT_GE(received.size(), filler);
    std::vector<std::string> got = lines(received.substr(filler));
    int next = 0, arrived = 0, lost = -1, lostLines = 0;
    for (const std::string &line : got) {
        int i, n;
        if (sscanf(line.c_str(), "realtime %d", &i) == 1) {
            EXPECT_GE(i, next);
            next = i + 1;
            ++arrived;
        } else if (line == "the writer is blocked") {
            continue;
        } else if (sscanf(line.c_str(), "(%d log lines lost)", &n) == 1) {
            lost = n;
            ++lostLines;
        } else {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    EXPECT_EQ(lostLines, 1);
    EXPECT_GT(lost, 0);
    EXPECT_GT(arrived, 500);
    EXPECT_EQ(arrived + lost, kMessages);
}

} // namespace
