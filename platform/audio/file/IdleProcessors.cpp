// How many processors are idle (see IdleProcessors.h), from the kernel's count of runnable threads.
#include "platform/audio/file/IdleProcessors.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace audiofile {

// The processors less the threads that are runnable at this moment, but this one (the kernel's
// count in /proc/loadavg).
unsigned idleProcessors() {
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    unsigned runnable = 1;
    if (FILE *load = std::fopen("/proc/loadavg", "re")) {
        if (std::fscanf(load, "%*f %*f %*f %u/", &runnable) != 1) {
            runnable = 1;
        }
        std::fclose(load);
    }
    const unsigned others = std::max(runnable, 1u) - 1;
    return processors > others ? processors - others : 1;
}

} // namespace audiofile
