// The song source's shared test helpers. Test threads.
#include "tests/test_reelstore_support.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/Thread.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

LogCapture::LogCapture() {
    // Anything still pending goes to the real standard error first, so that the capture starts
    // empty.
    LogFlush();
    std::fflush(stderr);
    char name[] = "/tmp/tidewell-log-XXXXXX";
    captureFd = mkstemp(name);
    if (captureFd < 0)
        std::abort();
    // The open descriptor keeps the file alive without its name, so nothing is left in /tmp even
    // if a test dies.
    unlink(name);
    savedStderr = dup(STDERR_FILENO);
    dup2(captureFd, STDERR_FILENO);
}

LogCapture::~LogCapture() {
    // Flushed before the descriptors are swapped back, or late lines would miss the capture.
    LogFlush();
    std::fflush(stderr);
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);
    close(captureFd);
}

std::string LogCapture::text() {
    LogFlush();
    std::fflush(stderr);
    std::string all;
    char chunk[65536];
    off_t offset = 0;
    // pread leaves the file offset alone; standard error shares it through dup2, so moving it
    // would misplace the next log line.
    for (ssize_t n; (n = pread(captureFd, chunk, sizeof chunk, offset)) > 0; offset += n)
        all.append(chunk, static_cast<size_t>(n));
    return all;
}

std::vector<std::string> LogCapture::lines() {
    std::vector<std::string> result;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

int LogCapture::count(const std::string &line) {
    int n = 0;
    for (const std::string &each : lines())
        n += each == line;
    return n;
}

void LogCapture::clear() {
    LogFlush();
    std::fflush(stderr);
    if (ftruncate(captureFd, 0) != 0)
        std::abort();
    // Truncating does not move the shared offset: after 500 captured bytes, the next line would
    // land at 500 behind a gap of zero bytes.
    lseek(captureFd, 0, SEEK_SET);
}

std::shared_ptr<Reelstore> MakeReelstore() {
    auto source = std::make_shared<Reelstore>();
    source->init();
    return source;
}

uint32_t PullSettled(Reelstore &source) {
    uint32_t sample = source.getNextPacket();
    // The sample is already taken, so the wait only affects later pulls.
    if (source.isReadyToRead.load() == 0)
        ThreadWaitForDetached();
    return sample;
}

int32_t RingFill(Reelstore &source) {
    return source.circularBuffer.buffer == nullptr ? 0 : source.circularBuffer.fillCount.load();
}
