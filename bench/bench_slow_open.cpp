// The song's open at launch (the song source's openExt: the decoding reader's open, the first
// fill of 47.55 s, the packet reader's open) timed once on the file given, with the reads the
// storage shim counted when it is preloaded. bench/slow-storage runs it on slow storage.
// Main thread.
#include "Classes/Reelstore.h"
#include "bench/QuietLog.h"
#include "platform/foundation/Thread.h"

#include <chrono>
#include <cstdio>
#include <dlfcn.h>
#include <memory>
#include <string>

extern "C" const char *__asan_default_options() {
    return "verify_asan_link_order=0";
}

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SONG\n", argv[0]);
        return 2;
    }
    auto reads = reinterpret_cast<long (*)()>(dlsym(RTLD_DEFAULT, "tidewell_storage_reads"));
    auto source = std::make_shared<Reelstore>();
    source->init();
    const auto start = std::chrono::steady_clock::now();
    OSStatus status = noErr;
    {
        QuietLog quiet;
        status = source->openExt(std::string(argv[1]));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f s %ld reads status %d length %lld\n", seconds, reads ? reads() : -1L,
                int(status), static_cast<long long>(source->packetCount));
    ThreadWaitForDetached();
    return status == noErr ? 0 : 1;
}
