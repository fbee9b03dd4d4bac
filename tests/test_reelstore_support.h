// What the song source's tests share: the log captured from standard error, a fresh song
// source, and a pull that lets each refill it starts finish first. Test threads.
#pragma once

#include "Classes/Reelstore.h"

#include <memory>
#include <string>
#include <vector>

// Sends standard error to a temporary file while it lives; the platform log writes there.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Everything logged since the capture began (or since the last clear).
    std::string text();
    // The same, split into lines without their line ends.
    std::vector<std::string> lines();
    // How many lines equal the given one.
    int count(const std::string &line);
    void clear();

  private:
    int savedStderr = -1;
    int captureFd = -1;
};

// A song source made the way the program makes it.
std::shared_ptr<Reelstore> MakeReelstore();

// Pulls once; when the pull has started a refill, waits until the refill has finished, so that
// what follows does not depend on the refill thread's timing.
uint32_t PullSettled(Reelstore &source);

// The fill of the song source's ring (0 when it is not set up).
int32_t RingFill(Reelstore &source);
