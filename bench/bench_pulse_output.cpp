// Plays a raw PCM file (16-bit stereo at 44,100 Hz) through the PulseAudio backend, for
// bench/bench_pulse.py: silent at first; on standard input a space plays or pauses as the engine
// does (a play stops and starts the device, a pause stops it) and q quits. Main thread: the
// control; the render function: the backend's mainloop thread.
//
//   bench_pulse_output FILE [TARGET_FRAMES REQUEST_FRAMES PREBUF_FRAMES]
#include "platform/audio/output/PulseOutput.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

struct Player {
    std::vector<uint32_t> frames;
    std::size_t next = 0; // the render thread's
    std::atomic<bool> playing{false};
    std::atomic<uint64_t> calls{0}, rendered{0};
};

// Copies the file's next frames while playing, silence otherwise (as the output core does). The
// first call makes the thread SCHED_FIFO where the process may, as the core does for the program.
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
    }
    std::memset(buffer + copied * 4, 0, (frames - copied) * 4);
    p->calls.fetch_add(1, std::memory_order_relaxed);
    p->rendered.fetch_add(frames, std::memory_order_relaxed);
}

void notify(void *, TwOutputEvent event) {
    std::fprintf(stderr, "event %d\n", int(event));
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2 && argc != 5) {
        std::fprintf(stderr, "usage: %s FILE [TARGET_FRAMES REQUEST_FRAMES PREBUF_FRAMES]\n",
                     argv[0]);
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

    TwOutputSpec spec;
    spec.format.mSampleRate = 44100;
    spec.format.mFormatID = kAudioFormatLinearPCM;
    spec.format.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    spec.format.mBytesPerPacket = spec.format.mBytesPerFrame = 4;
    spec.format.mFramesPerPacket = 1;
    spec.format.mChannelsPerFrame = 2;
    spec.format.mBitsPerChannel = 16;
    spec.periodFrames = 512;
    spec.applicationName = "Tidewell";
    spec.iconName = "org.tidewell.Tidewell";
    spec.mediaRole = "music";
    spec.mediaName = "Midnight Ride";
    spec.render = render;
    spec.notify = notify;
    spec.core = &player;
    TwPulseBuffer buffer = TwPulseDefaultBuffer(44100);
    if (argc == 5) {
        buffer.targetFrames = UInt32(std::atoi(argv[2]));
        buffer.requestFrames = UInt32(std::atoi(argv[3]));
        buffer.prebufFrames = UInt32(std::atoi(argv[4]));
    }
    std::string why;
    auto device = TwPulseOpen(spec, buffer, &why);
    if (!device) {
        std::fprintf(stderr, "no device: %s\n", why.c_str());
        return 1;
    }
    // Playing silence, as the engine does from its launch until the first press.
    device->start();
    std::printf("ready period %u drain %u ms device \"%s\"\n", unsigned(device->periodFrames()),
                unsigned(device->drainMilliseconds()), device->deviceName().c_str());
    std::fflush(stdout);
    char key;
    while (read(0, &key, 1) == 1 && key != 'q') {
        if (key != ' ')
            continue;
        if (player.playing.load()) {
            // As the output core stops a device that fades its stops: before the song stops, so
            // that what it takes back is the song.
            device->stop();
            player.playing.store(false, std::memory_order_release);
        } else {
            device->stop();
            player.playing.store(true, std::memory_order_release);
            device->start();
        }
    }
    device.reset();
    std::fprintf(stderr, "calls %llu frames %llu\n",
                 static_cast<unsigned long long>(player.calls.load()),
                 static_cast<unsigned long long>(player.rendered.load()));
    return 0;
}
