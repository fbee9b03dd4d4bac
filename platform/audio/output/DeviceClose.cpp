// A lost device's close with a time limit. TwCloseLostDevice: the output's opener thread; the
// close itself: a closing thread of its own.
#include "platform/audio/output/DeviceClose.h"

#include "platform/foundation/Log.h"

#include <pthread.h>

#include <chrono>
#include <future>
#include <system_error>
#include <thread>

namespace {

constexpr int kCloseWaitMs = 500;

// The device and its renderer, destroyed in that order however the close ends.
struct Lost {
    std::unique_ptr<TwRenderer> renderer;
    std::unique_ptr<TwOutputDevice> device; // no render call comes once it is closed
};

} // namespace

bool TwCloseLostDevice(std::unique_ptr<TwOutputDevice> device,
                       std::unique_ptr<TwRenderer> renderer) {
    if (!device && !renderer)
        return true;
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    auto lost = std::make_unique<Lost>(Lost{std::move(renderer), std::move(device)});
    try {
        std::thread([closed, lost = std::move(lost)]() mutable {
            pthread_setname_np(pthread_self(), "tw-close");
            lost.reset();
            closed->set_value();
        }).detach();
    } catch (const std::system_error &) {
        // The thread's function was destroyed with what it held: the close ran here.
        return true;
    }
    if (done.wait_for(std::chrono::milliseconds(kCloseWaitMs)) == std::future_status::ready)
        return true;
    Log("Audio output: the lost device did not close within %d ms; it is left behind and another "
        "is opened",
        kCloseWaitMs);
    return false;
}
