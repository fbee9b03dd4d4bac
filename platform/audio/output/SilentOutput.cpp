// The silent output: no device, the render function called from a thread of its own paced in real
// time, for a machine with no output at all. Control calls: the output core's thread; the pacing
// loop: the silent output's thread (the render thread).
#include "platform/audio/output/OutputBackend.h"

#include "platform/foundation/Log.h"

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Each wake renders the last 1.49 s of the stream: 0.67 wake-ups a second while playing, none
// while stopped (the thread ends). A wake costs far more than the rendering of its frames, and
// nobody hears the stream: a pause's fade-out is rendered at the next wake, or, when that comes
// later than the engine waits for it, not at all. The measurements: docs/output-periods.md.
constexpr UInt32 kWakeFrames = 65536;

class SilentDevice final : public TwOutputDevice {
  public:
    explicit SilentDevice(const TwOutputSpec &spec)
        : spec_(spec), buffer_(size_t(kWakeFrames) * spec.format.mBytesPerFrame) {
        sem_init(&stop_, 0, 0);
    }
    ~SilentDevice() override {
        stop();
        sem_destroy(&stop_);
    }

    void start() override {
        if (thread_.joinable())
            return;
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
        sem_post(&stop_);
        thread_.join();
    }

    bool lost() const override { return false; }
    std::string deviceName() override { return ""; }
    UInt32 periodFrames() const override { return kWakeFrames; }
    std::string description() const override { return "silent output"; }
    bool stallMeansLost() const override { return false; }

  private:
    // Renders a wake's frames once real time has reached their end, and drops them: a start
    // renders nothing until then, so that the stream never runs ahead of real time, however often
    // it starts and stops. A wake that came far too late goes on from now rather than catching up
    // in a burst. The wait is one futex wait with a deadline on the monotonic clock (a condition
    // variable's timed-out wait leaves its mutex marked contended, and each wake then ended in a
    // futex wake as well); the stop's post ends it.
    void run() {
        pthread_setname_np(pthread_self(), "tw-silent");
        const int64_t period = int64_t(1e9 * double(kWakeFrames) / spec_.format.mSampleRate);
        int64_t next = monotonicNanoseconds();
        for (;;) {
            next += period;
            const timespec deadline{time_t(next / 1000000000), long(next % 1000000000)};
            int result;
            while ((result = sem_clockwait(&stop_, CLOCK_MONOTONIC, &deadline)) != 0 &&
                   errno == EINTR) {
            }
            if (result == 0)
                return; // taken: the next start waits again
            spec_.render(spec_.core, buffer_.data(), kWakeFrames);
            const int64_t now = monotonicNanoseconds();
            if (now > next + 4 * period)
                next = now;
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
    sem_t stop_; // posted once by stop
};

bool noServer() {
    return false;
}

std::unique_ptr<TwOutputDevice> openSilent(const TwOutputSpec &spec, std::string *) {
    return std::make_unique<SilentDevice>(spec);
}

} // namespace

const TwOutputBackend kTwSilentBackend = {"silent", noServer, openSilent};
