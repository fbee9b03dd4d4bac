// Sends standard error to /dev/null while it lives, so that the song source's log lines do not
// drown a benchmark's report. Main thread of a benchmark.
#pragma once

#include "platform/foundation/Log.h"

#include <cstdio>
#include <unistd.h>

struct QuietLog {
    int saved;
    QuietLog() {
        LogFlush();
        saved = dup(STDERR_FILENO);
        std::FILE *null = std::fopen("/dev/null", "w");
        dup2(fileno(null), STDERR_FILENO);
        std::fclose(null);
    }
    ~QuietLog() {
        LogFlush();
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
};
