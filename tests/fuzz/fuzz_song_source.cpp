// libFuzzer target: arbitrary bytes opened as the song by the song source over the real readers,
// then pulled sample by sample through its refills until the song ends. The pulls must give
// exactly the samples the decoding reader gives for the file, and end once, at its length.
// Fuzzer's thread; the refills run on the threads the song source starts.
#include "Classes/Reelstore.h"
#include "platform/foundation/CoreFoundation.h"
#include "platform/foundation/Thread.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// Pulls past the first refill (which starts after 1,048,576 samples) and a little more.
constexpr int64_t kMaxSamples = 1 << 21;

void check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

// The bytes under test live in one memory file, reached through a path that never changes.
struct Input {
    int fd = memfd_create("fuzz-song-source", MFD_CLOEXEC);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
};

const Input &input() {
    static const Input made;
    check(made.fd >= 0, "memfd_create");
    return made;
}

void setInput(const uint8_t *data, size_t size) {
    const int fd = input().fd;
    check(ftruncate(fd, 0) == 0, "ftruncate");
    size_t done = 0;
    while (done < size) {
        ssize_t wrote = pwrite(fd, data + done, size - done, off_t(done));
        check(wrote > 0, "pwrite");
        done += size_t(wrote);
    }
}

// The first `samples` samples the decoding reader gives for the file, read in one go.
std::vector<int16_t> decoded(const std::string &path, int64_t samples) {
    std::vector<int16_t> out(size_t(samples) + 2, 0);
    ExtAudioFileRef reader = nullptr;
    if (ExtAudioFileOpenURL(fileURLWithPath(path), &reader) != noErr) {
        return {};
    }
    UInt32 frames = UInt32((samples + 1) / 2);
    AudioBufferList list{1, {{2, frames * 4, out.data()}}};
    check(ExtAudioFileRead(reader, &frames, &list) == noErr, "reference read");
    ExtAudioFileDispose(reader);
    out.resize(size_t(samples));
    return out;
}

} // namespace

// libsndfile leaks libvorbis's stream header when an Ogg file fails to open part way; that is
// theirs, and not worth stopping the run for.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:vorbis_info_init\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setInput(data, size);
    const std::string &path = input().path;
    auto source = std::make_shared<Reelstore>();
    source->init();
    const OSStatus status = source->openExt(path);
    if (status != noErr) {
        check(source->packetCount == -1, "a failed open leaves no length");
        ThreadWaitForDetached();
        return 0;
    }
    check(source->packetCount >= 0, "a length");
    const int64_t samples = std::min<int64_t>(2 * source->packetCount, kMaxSamples);
    const std::vector<int16_t> reference = decoded(path, samples);
    check(int64_t(reference.size()) == samples, "the decoding reader opens the song again");

    source->play();
    for (int64_t i = 0; i < samples; ++i) {
        const uint32_t sample = source->getNextPacket();
        // A refill the pull started finishes before the next pull, as the render thread's
        // buffer would let it.
        if (source->isReadyToRead.load() == 0) {
            ThreadWaitForDetached();
        }
        check(sample == uint32_t(int32_t(reference[size_t(i)])), "the samples the reader gives");
    }
    if (samples == 2 * source->packetCount) {
        check(source->getIndex() == samples, "every sample counted");
        source->getNextPacket();
        check(source->getIndex() == 0 && source->isPlaying.load() == 0, "the song ends at its end");
    }
    ThreadWaitForDetached();
    return 0;
}
