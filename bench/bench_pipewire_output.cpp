// Plays a raw PCM file (16-bit stereo at 44,100 Hz) through the PipeWire backend, for
// bench/bench_pipewire_output.py: paused at first; on standard input a space plays or pauses and
// q quits. Main thread: the control; the render function: the stream's data thread.
//
//   bench_pipewire_output FILE [STEADY_FRAMES START_FRAMES START_MS]
#include "platform/audio/output/PipeWireOutput.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

namespace {

struct Player {
    std::vector<uint32_t> frames;
    std::size_t next = 0; // the render thread's
    std::atomic<bool> playing{false};
    std::atomic<int64_t> firstRender{0}; // when the first frames after the last start were rendered
    std::atomic<uint64_t> calls{0};
};

int64_t nowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Copies the file's next frames while playing, silence otherwise (as the output core does). The
// first call makes the thread SCHED_FIFO at the render thread's priority where the process may,
// as the core does for the program.
void render(void *context, uint8_t *buffer, UInt32 frames) {
    static thread_local bool raised = [] {
        sched_param param{};
        param.sched_priority = 20;
        return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }();
    (void)raised;
    auto *p = static_cast<Player *>(context);
    UInt32 copied = 0;
    if (p->playing.load(std::memory_order_acquire)) {
        copied = UInt32(std::min<std::size_t>(frames, p->frames.size() - p->next));
        std::memcpy(buffer, p->frames.data() + p->next, copied * 4);
        p->next += copied;
        if (p->firstRender.load(std::memory_order_relaxed) == 0)
            p->firstRender.store(nowNs(), std::memory_order_relaxed);
    }
    std::memset(buffer + copied * 4, 0, (frames - copied) * 4);
    p->calls.fetch_add(1, std::memory_order_release);
}

void notify(void *, TwOutputEvent event) {
    std::fprintf(stderr, "event %d\n", int(event));
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2 && argc != 5) {
        std::fprintf(stderr, "usage: %s FILE [STEADY_FRAMES START_FRAMES START_MS]\n", argv[0]);
        return 2;
    }
    Player player;
    std::FILE *file = std::fopen(argv[1], "rb");
    if (file == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    uint32_t chunk[4096];
    std::size_t count;
    while ((count = std::fread(chunk, 4, 4096, file)) > 0)
        player.frames.insert(player.frames.end(), chunk, chunk + count);
    std::fclose(file);

    TwPipeWireLatency latency = TwPipeWireDefaultLatency();
    if (argc == 5) {
        latency.steadyFrames = UInt32(std::atoi(argv[2]));
        latency.startFrames = UInt32(std::atoi(argv[3]));
        latency.startMilliseconds = UInt32(std::atoi(argv[4]));
    }
    TwOutputSpec spec;
    spec.format.mSampleRate = 44100;
    spec.format.mFormatID = kAudioFormatLinearPCM;
    spec.format.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    spec.format.mBytesPerPacket = 4;
    spec.format.mFramesPerPacket = 1;
    spec.format.mBytesPerFrame = 4;
    spec.format.mChannelsPerFrame = 2;
    spec.format.mBitsPerChannel = 16;
    spec.periodFrames = latency.steadyFrames;
    spec.applicationName = "Tidewell";
    spec.iconName = "tidewell";
    spec.mediaRole = "Music";
    spec.mediaName = "bench";
    spec.render = render;
    spec.notify = notify;
    spec.core = &player;
    std::string whyNot;
    std::unique_ptr<TwOutputDevice> device = TwPipeWireOpen(spec, latency, &whyNot);
    if (!device) {
        std::fprintf(stderr, "no output: %s\n", whyNot.c_str());
        return 1;
    }
    std::printf("ready: %s on \"%s\", %u frames (%u for %u ms after a start)\n",
                device->description().c_str(), device->deviceName().c_str(),
                unsigned(latency.steadyFrames), unsigned(latency.startFrames),
                unsigned(latency.startMilliseconds));
    std::fflush(stdout);
    // Each pause prints how long after the start before it the first frames were rendered, and
    // how long after the pause the first silence was: as the stream renders inside the server's
    // cycle, when each reached the sink. As the core does, the stop waits for that silence.
    char key;
    int64_t started = 0;
    while (read(0, &key, 1) == 1 && key != 'q') {
        if (key != ' ')
            continue;
        if (player.playing.load()) {
            const uint64_t calls = player.calls.load(std::memory_order_acquire);
            const int64_t paused = nowNs();
            player.playing.store(false, std::memory_order_release);
            while (player.calls.load(std::memory_order_acquire) == calls &&
                   nowNs() - paused < 500000000)
                usleep(200);
            const int64_t silent = nowNs();
            device->stop();
            const int64_t rendered = player.firstRender.load();
            std::printf("rendered %.2f ms after the start, silence %.2f ms after the pause\n",
                        rendered ? double(rendered - started) / 1e6 : -1.0,
                        double(silent - paused) / 1e6);
            std::fflush(stdout);
        } else {
            player.firstRender.store(0);
            started = nowNs();
            player.playing.store(true, std::memory_order_release);
            device->start();
        }
    }
    device->stop();
    device.reset();
    return 0;
}
