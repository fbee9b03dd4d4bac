// The platform log on Linux: messages formatted on the caller's thread into fixed-size records,
// passed over a bounded lock-free queue to one writer thread that writes them to standard error.
// Any thread logs; the writer thread drains; the exit path and the signal handler flush; a child
// made by fork writes its messages itself.
//
// The queue is Vyukov's bounded queue with many producers and one consumer (the writer). A
// message takes one or more consecutive records, claimed together, so that lines from all threads
// come out whole and in the order in which they claimed their place. A message is cut at
// kMessageMax bytes and then ends in "[...]". When the queue is full, threads marked real-time
// drop their message (counted, and reported in one line); other threads wait for room, and leave
// a quarter of the queue to the real-time ones.
//
// Every thread, real-time ones included, wakes the writer through the hand-over
// (platform/foundation/Handover.h): the writer sleeps until a message comes and writes it at once.
// Should the writer thread not start, each message is written at once by the thread that logs it.
#include "platform/foundation/Log.h"

#include "platform/foundation/Handover.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <locale.h>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr size_t kRecordSize = 512;
constexpr size_t kRecordText = kRecordSize - sizeof(uint64_t) - 2 * sizeof(uint16_t);
constexpr size_t kMessageMax = 4096;                // bytes of one message, its newline included
constexpr size_t kFormatMax = 1024;                 // bytes of a format that uses "%@"
constexpr uint64_t kRecords = 1024;                 // must be a power of two
constexpr uint64_t kRealtimeReserve = kRecords / 4; // kept free by other threads for real-time ones
constexpr size_t kBatchMax = 64 * 1024;
// Made before main, so that no thread that logs (the render thread among them) allocates it.
const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
constexpr char kCutMarker[] = "[...]";

static_assert((kRecords & (kRecords - 1)) == 0);
static_assert(kMessageMax / kRecordText + 1 + kRealtimeReserve < kRecords);
static_assert(kBatchMax >= kMessageMax + 64);

// One record of the queue. turn says whose the record is: for position p, kept in the record
// p % kRecords, turn == p - p % kRecords means free for p, and one more means p is published.
// The queue starts zero-filled, so it needs no constructor and works before main.
struct alignas(64) Record {
    std::atomic<uint64_t> turn;
    uint16_t size;      // bytes of text in this record
    uint16_t following; // records of the same message after this one
    char text[kRecordText];
};
static_assert(sizeof(Record) == kRecordSize);

constinit Record records[kRecords]{};
constinit std::atomic<uint64_t> claimed{0}; // next position to claim
constinit std::atomic<uint64_t> written{0}; // positions below it are written and free again
constinit std::atomic<uint64_t> dropped{0};
constinit std::atomic<bool> writerStop{false};
// How a message reaches the writer: published records, then a signal.
constinit TwHandover toWriter;

// not started -> running (the writer drains) -> closed (each message is written at once)
enum State : int { NotStarted, Running, Closed };
constinit std::atomic<int> state{NotStarted};
std::thread *writerThread = nullptr;
std::mutex lifecycleLock;

constinit thread_local bool realtimeThread = false;
// The calling thread's capture (LogCaptureOnThisThread), null when its messages are written.
constinit thread_local std::vector<std::string> *capturedLines = nullptr;

uint64_t roundOf(uint64_t position) {
    return position & ~(kRecords - 1);
}
Record &recordAt(uint64_t position) {
    return records[position & (kRecords - 1)];
}
bool published(uint64_t position, std::memory_order order = std::memory_order_acquire) {
    return recordAt(position).turn.load(order) == roundOf(position) + 1;
}

// Writes all of text to standard error, whatever the interruptions. Async-signal-safe.
void writeAll(const char *text, size_t size) {
    while (size > 0) {
        ssize_t done = write(STDERR_FILENO, text, size);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text += done;
        size -= size_t(done);
    }
}

// Wakes the writer if it sleeps. Any thread; async-signal-safe.
void wakeWriter() {
    TwHandoverSignal(&toWriter);
}

// Formats one message into text (kMessageMax bytes): "%@" prints a const char * ("(null)" when
// absent), a cut message ends in the marker, and a newline ends every message. Returns its size.
size_t formatMessage(char *text, const char *format, va_list args) {
    char rewritten[kFormatMax];
    if (strchr(format, '@')) {
        size_t out = 0;
        const char *in = format;
        while (*in && out + 2 <= sizeof rewritten) {
            char c = rewritten[out++] = *in++;
            if (c != '%')
                continue;
            // A conversion: its flags, width, precision and length as they stand, then the
            // conversion itself, where "@" becomes "s".
            while (*in && strchr("-+ #0123456789.*'hlLqjzt", *in) && out + 2 <= sizeof rewritten)
                rewritten[out++] = *in++;
            if (*in && out + 2 <= sizeof rewritten) {
                rewritten[out++] = *in == '@' ? 's' : *in;
                ++in;
            }
        }
        rewritten[out] = '\0';
        format = *in ? "(log format too long)" : rewritten;
    }
    // Up to kMessageMax - 1 bytes of text, and room for the newline after them. In the C locale
    // whatever the environment's: the lines read the same in every locale ("44100.000000", not
    // "44100,000000"). uselocale only swaps the thread's pointer.
    const locale_t previous = uselocale(cLocale);
    int size = vsnprintf(text, kMessageMax, format, args);
    uselocale(previous);
    if (size < 0)
        size = snprintf(text, kMessageMax, "(log format error)");
    size_t length = size_t(size);
    if (length > kMessageMax - 1) {
        length = kMessageMax - 1;
        memcpy(text + length - (sizeof kCutMarker - 1), kCutMarker, sizeof kCutMarker - 1);
    }
    if (length == 0 || text[length - 1] != '\n')
        text[length++] = '\n';
    return length;
}

// Claims count consecutive positions, leaving at least reserve records free after them; false
// when the queue has no room for that now.
bool claim(uint64_t count, uint64_t reserve, uint64_t *first) {
    uint64_t position = claimed.load(std::memory_order_relaxed);
    for (;;) {
        uint64_t last = position + count - 1 + reserve;
        // The writer frees records in order, so when the last one is free all of them are.
        uint64_t turn = recordAt(last).turn.load(std::memory_order_acquire);
        int64_t behind = int64_t(turn - roundOf(last));
        if (behind == 0) {
            if (claimed.compare_exchange_weak(position, position + count,
                                              std::memory_order_relaxed)) {
                *first = position;
                return true;
            }
        } else if (behind < 0) {
            return false;
        } else {
            position = claimed.load(std::memory_order_relaxed);
        }
    }
}

void publish(uint64_t first, const char *text, size_t size, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        Record &record = recordAt(first + i);
        size_t part = size < kRecordText ? size : kRecordText;
        memcpy(record.text, text, part);
        record.size = uint16_t(part);
        record.following = uint16_t(count - 1 - i);
        record.turn.store(roundOf(first + i) + 1, std::memory_order_seq_cst);
        text += part;
        size -= part;
    }
}

// Waits a little for the writer to free records. Not for real-time threads.
void waitForRoom() {
    uint64_t seen = written.load(std::memory_order_acquire);
    wakeWriter();
    for (int i = 0; i < 100 && written.load(std::memory_order_acquire) == seen; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// What one drain writes out at once: the writer's while it runs, the exit path's after it.
char batch[kBatchMax];

// Writes out the whole published messages from written on, in order; returns how many records.
// Only one thread drains at a time: the writer while running, the exit path after it.
uint64_t drain() {
    uint64_t from = written.load(std::memory_order_relaxed);
    uint64_t position = from;
    size_t size = 0;
    for (;;) {
        if (!published(position))
            break;
        uint64_t count = recordAt(position).following + 1;
        size_t needed = 0;
        bool whole = true;
        for (uint64_t i = 0; i < count && whole; ++i) {
            whole = published(position + i);
            if (whole)
                needed += recordAt(position + i).size;
        }
        if (!whole || size + needed > kBatchMax)
            break;
        for (uint64_t i = 0; i < count; ++i) {
            Record &record = recordAt(position + i);
            memcpy(batch + size, record.text, record.size);
            size += record.size;
        }
        position += count;
    }
    if (size + 64 <= kBatchMax && dropped.load(std::memory_order_relaxed) > 0) {
        unsigned long long lost = dropped.exchange(0);
        size += size_t(snprintf(batch + size, 64, "(%llu log lines lost)\n", lost));
    }
    writeAll(batch, size);
    for (uint64_t p = from; p < position; ++p)
        recordAt(p).turn.store(roundOf(p) + kRecords, std::memory_order_release);
    if (position != from)
        written.store(position, std::memory_order_release);
    return position - from;
}

void writerLoop() {
    pthread_setname_np(pthread_self(), "tw-log");
    for (;;) {
        const uint64_t ticket = TwHandoverTicket(&toWriter);
        if (drain() > 0)
            continue;
        if (writerStop.load() && !published(written.load(std::memory_order_relaxed)))
            return;
        TwHandoverSleep(&toWriter, ticket);
    }
}

// The first position from written on that is not yet published. Async-signal-safe.
uint64_t publishedEnd() {
    uint64_t position = written.load(std::memory_order_acquire);
    while (position < claimed.load(std::memory_order_acquire) && published(position))
        ++position;
    return position;
}

// SIGINT and SIGTERM, where the program left them at their default: let the writer write out
// what is queued (for at most two seconds), then die of the signal as before.
void flushAndRaise(int signal) {
    int savedErrno = errno;
    if (state.load() == Running) {
        // Every message claimed so far, also those another thread is still copying in: they are
        // published within moments (the wait is bounded for one this thread itself holds).
        uint64_t target = claimed.load(std::memory_order_acquire);
        for (int i = 0; i < 2000 && written.load(std::memory_order_acquire) < target; ++i) {
            wakeWriter();
            timespec pause{0, 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    errno = savedErrno;
    raise(signal);
}

void installSignalFlush() {
    for (int signal : {SIGINT, SIGTERM}) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
            (current.sa_flags & SA_SIGINFO))
            continue;
        struct sigaction flush {};
        flush.sa_handler = flushAndRaise;
        flush.sa_flags = SA_RESETHAND | SA_RESTART;
        sigemptyset(&flush.sa_mask);
        sigaction(signal, &flush, nullptr);
    }
}

// A child made by fork has no writer: it writes its own messages at once, and leaves those that
// were queued before the fork to the parent.
void forkPrepare() {
    lifecycleLock.lock();
}
void forkParent() {
    lifecycleLock.unlock();
}
void forkChild() {
    lifecycleLock.unlock();
    state.store(Closed);
}

// No writer thread to be had: every message is written at once, by the thread that logs it.
void startFailed(const char *why) {
    state.store(Closed);
    char line[256];
    int size = snprintf(
        line, sizeof line,
        "Could not start the log writer (%s): the log writes each message directly\n", why);
    if (size > 0)
        writeAll(line, std::min(size_t(size), sizeof line - 1));
}

// The queue and the batch are zero-filled static memory, which the kernel hands out a page at the
// first write to it. Each message moves on to the next records, so without this the log would take
// a fresh page every few records until the queue's first turn (at two lines a refill, over an hour
// of song): the resident size would grow all that while, by 512 kB, and the render thread's own
// lines would take those page faults. Each record is written here by an atomic "or" of nothing,
// which leaves as it was a message that another thread may be publishing. Before the writer
// starts, so that nobody drains into the batch meanwhile.
void makeResident() {
    for (Record &record : records)
        record.turn.fetch_or(0, std::memory_order_relaxed);
    memset(batch, 0, sizeof batch);
}

void start() {
    std::lock_guard lock(lifecycleLock);
    if (state.load() != NotStarted)
        return;
    makeResident();
    pthread_atfork(forkPrepare, forkParent, forkChild);
    if (!TwHandoverOpen(&toWriter)) {
        startFailed(strerror(errno));
        return;
    }
    // The writer never takes SIGINT or SIGTERM, so the flushing handler never waits for itself.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    char failure[128] = "";
    try {
        writerThread = new std::thread(writerLoop);
    } catch (const std::system_error &error) {
        snprintf(failure, sizeof failure, "%s", error.what());
    } catch (const std::bad_alloc &) {
        snprintf(failure, sizeof failure, "out of memory");
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (failure[0]) {
        TwHandoverClose(&toWriter);
        startFailed(failure);
        return;
    }
    state.store(Running);
    installSignalFlush();
}

// At exit: the writer writes out everything queued and stops; later messages are written at once.
void stop() {
    std::lock_guard lock(lifecycleLock);
    if (state.load() != Running)
        return;
    writerStop.store(true);
    wakeWriter();
    writerThread->join();
    delete writerThread;
    writerThread = nullptr;
    state.store(Closed);
    // Messages claimed while the writer was stopping: give their threads a moment to finish them.
    for (int i = 0; i < 50 && publishedEnd() < claimed.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    drain();
}

// Starts the writer before main and stops it after main returns (or exit is called).
struct Lifetime {
    Lifetime() { start(); }
    ~Lifetime() { stop(); }
};
Lifetime lifetime;

} // namespace

void LogFormat(const char *format, ...) {
    char text[kMessageMax];
    va_list args;
    va_start(args, format);
    size_t size = formatMessage(text, format, args);
    va_end(args);

    if (capturedLines != nullptr) {
        capturedLines->emplace_back(text, size);
        return;
    }
    if (state.load(std::memory_order_acquire) == Closed) {
        writeAll(text, size);
        return;
    }
    uint64_t count = (size + kRecordText - 1) / kRecordText;
    uint64_t first;
    while (!claim(count, realtimeThread ? 0 : kRealtimeReserve, &first)) {
        if (realtimeThread || state.load() != Running) {
            dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        waitForRoom();
    }
    publish(first, text, size, count);
    wakeWriter();
}

void LogCaptureOnThisThread(std::vector<std::string> *lines) {
    capturedLines = lines;
}

void LogCaptured(const std::vector<std::string> &lines) {
    for (const std::string &line : lines)
        LogFormat("%s", line.c_str());
}

void LogMarkRealtimeThread() {
    realtimeThread = true;
}

bool LogOnRealtimeThread() {
    return realtimeThread;
}

void LogFlush() {
    if (state.load() == NotStarted)
        start();
    uint64_t target = claimed.load(std::memory_order_acquire);
    for (;;) {
        uint64_t done = written.load(std::memory_order_acquire);
        if (done >= target || state.load() != Running)
            return;
        wakeWriter();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}
