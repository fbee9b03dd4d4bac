// The silent output: no device, the render function called from a thread of its own paced in real
// time, for a machine with no output at all. Control calls: the output core's thread; the pacing
// loop: the silent output's thread (the render thread).
#include "platform/audio/output/OutputBackend.h"

#include "platform/foundation/Log.h"

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// A wake renders what real time has reached since the last: 65536 frames (1.49 s) at a time while
// playing, so 0.67 wake-ups a second, none while stopped (the thread ends). A wake costs far more
// than the rendering of its frames, and nobody hears the stream. A stop, and a client that is
// about to change what it renders (a pause's fade: renderDue), first have the thread render what
// real time has reached, so that the stream is never more than a slice ahead of real time or
// behind it where the client looks. The measurements: docs/output-periods.md.
constexpr UInt32 kWakeFrames = 65536;
// A wake that came far later than this (a suspended machine) goes on from now, rather than
// rendering the whole gap in a burst.
constexpr UInt64 kMostDueFrames = 4 * UInt64(kWakeFrames);
constexpr int kRenderDueWaitMs = 100;

class SilentDevice final : public TwOutputDevice {
  public:
    explicit SilentDevice(const TwOutputSpec &spec)
        : spec_(spec), buffer_(size_t(kWakeFrames) * spec.format.mBytesPerFrame) {
        sem_init(&wake_, 0, 0);
        sem_init(&rendered_, 0, 0);
    }
    ~SilentDevice() override {
        stop();
        sem_destroy(&wake_);
        sem_destroy(&rendered_);
    }

    void start() override {
        if (thread_.joinable())
            return;
        stopping_.store(false);
        try {
            thread_ = std::thread(&SilentDevice::run, this);
        } catch (const std::system_error &error) {
            // Without a thread nothing renders: the program runs on, silent, as before a press.
            Log("The silent output could not start its thread (%s): nothing is rendered",
                error.what());
        }
    }

    void stop() override {
        if (!thread_.joinable())
            return;
        stopping_.store(true);
        sem_post(&wake_);
        thread_.join();
        while (sem_trywait(&wake_) == 0 || sem_trywait(&rendered_) == 0) {
        }
    }

    void renderDue() override {
        if (!thread_.joinable())
            return;
        while (sem_trywait(&rendered_) == 0) {
        }
        sem_post(&wake_);
        const int64_t until = monotonicNanoseconds() + int64_t(kRenderDueWaitMs) * 1000000;
        const timespec deadline{time_t(until / 1000000000), long(until % 1000000000)};
        while (sem_clockwait(&rendered_, CLOCK_MONOTONIC, &deadline) != 0 && errno == EINTR) {
        }
    }

    bool lost() const override { return false; }
    std::string deviceName() override { return ""; }
    UInt32 periodFrames() const override { return kWakeFrames; }
    std::string description() const override { return "silent output"; }
    bool stallMeansLost() const override { return false; }

  private:
    // Sleeps until real time has reached a wake's frames past what was rendered, or until woken,
    // then renders what real time has reached. The wait is one futex wait with a deadline on the
    // monotonic clock (a condition variable's timed-out wait leaves its mutex marked contended,
    // and each wake then ended in a futex wake as well).
    void run() {
        pthread_setname_np(pthread_self(), "tw-silent");
        const double rate = spec_.format.mSampleRate;
        const int64_t began = monotonicNanoseconds();
        UInt64 rendered = 0; // frames since began
        for (;;) {
            const int64_t next = began + int64_t(1e9 * double(rendered + kWakeFrames) / rate);
            const timespec deadline{time_t(next / 1000000000), long(next % 1000000000)};
            int result;
            while ((result = sem_clockwait(&wake_, CLOCK_MONOTONIC, &deadline)) != 0 &&
                   errno == EINTR) {
            }
            if (stopping_.load())
                return; // the core stopped rendering: what is due was rendered before it
            const auto reached = UInt64(double(monotonicNanoseconds() - began) * rate / 1e9);
            if (reached > rendered + kMostDueFrames)
                rendered = reached - kWakeFrames;
            for (UInt64 due; (due = reached - std::min(reached, rendered)) > 0;) {
                const auto frames = UInt32(std::min<UInt64>(due, kWakeFrames));
                spec_.render(spec_.core, buffer_.data(), frames);
                rendered += frames;
            }
            if (result == 0)
                sem_post(&rendered_);
        }
    }

    static int64_t monotonicNanoseconds() {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

    TwOutputSpec spec_;
    std::vector<uint8_t> buffer_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    sem_t wake_;     // posted by stop and by renderDue
    sem_t rendered_; // posted by the thread once it has rendered what renderDue asked for
};

bool noServer() {
    return false;
}

std::unique_ptr<TwOutputDevice> openSilent(const TwOutputSpec &spec, std::string *) {
    return std::make_unique<SilentDevice>(spec);
}

} // namespace

const TwOutputBackend kTwSilentBackend = {"silent", noServer, openSilent};
