// The silent output: no device, the render function called from a thread of its own paced in real
// time, for a machine with no output at all. Control calls: the output core's thread; the pacing
// loop: the silent output's thread (the render thread).
#include "platform/audio/output/OutputBackend.h"

#include "platform/foundation/Log.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Each wake renders about 743 ms of the stream: 1.35 wake-ups a second while playing, none while
// stopped (the thread ends). A wake costs far more than the rendering of its frames, and nobody
// hears the stream: a pause's fade-out is rendered at the next wake, or, when that comes later
// than the engine waits for it, not at all.
constexpr UInt32 kWakeFrames = 32768;

class SilentDevice final : public TwOutputDevice {
  public:
    explicit SilentDevice(const TwOutputSpec &spec)
        : spec_(spec), buffer_(size_t(kWakeFrames) * spec.format.mBytesPerFrame) {}
    ~SilentDevice() override { stop(); }

    void start() override {
        if (thread_.joinable())
            return;
        stopping_ = false;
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
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    bool lost() const override { return false; }
    std::string deviceName() override { return ""; }
    UInt32 periodFrames() const override { return kWakeFrames; }
    std::string description() const override { return "silent output"; }
    bool stallMeansLost() const override { return false; }

  private:
    // Renders what is due at each wake and drops it; a wake that came far too late goes on from
    // now rather than catching up in a burst.
    void run() {
        pthread_setname_np(pthread_self(), "tw-silent");
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(double(kWakeFrames) / spec_.format.mSampleRate));
        auto next = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            lock.unlock();
            spec_.render(spec_.core, buffer_.data(), kWakeFrames);
            lock.lock();
            next += period;
            const auto now = std::chrono::steady_clock::now();
            if (now > next + 4 * period)
                next = now;
            wake_.wait_until(lock, next, [this] { return stopping_; });
        }
    }

    TwOutputSpec spec_;
    std::vector<uint8_t> buffer_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
};

bool noServer() {
    return false;
}

std::unique_ptr<TwOutputDevice> openSilent(const TwOutputSpec &spec, std::string *) {
    return std::make_unique<SilentDevice>(spec);
}

} // namespace

const TwOutputBackend kTwSilentBackend = {"silent", noServer, openSilent};
