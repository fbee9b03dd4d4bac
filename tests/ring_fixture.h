// Helpers shared by the ring and virtual-memory tests: the process's ring mappings and open
// descriptors as the kernel lists them, and a seam that makes chosen set-up steps fail.
// Test main thread only.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/VirtualMemory.h"

// The lines of /proc/self/maps that show the ring's memory files.
inline std::vector<std::string> ringMappings() {
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> lines;
    for (std::string line; std::getline(maps, line);)
        if (line.find("memfd:tidewell-ring") != std::string::npos)
            lines.push_back(line);
    return lines;
}

// The descriptors open in this process.
inline std::set<int> openDescriptors() {
    std::set<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            fds.insert(atoi(entry->d_name));
    fds.erase(dirfd(dir));
    closedir(dir);
    return fds;
}

// The set-up steps that a test can make fail: 2 allocation, 3 release of the upper half,
// 4 remap, 5 the mirror landing elsewhere; None lets the attempt through.
enum class Step { None, Allocation, Release, Remap, Elsewhere };

// Fails, in attempt n (counted by allocations), the step steps[n - 1]. Only the first call of the
// step's kind in an attempt fails: the give-backs that follow it go through.
struct FailingSeam {
    std::vector<Step> steps;
    int error = ENOMEM;
    int32_t pageSize = 0;
    int attempt = 0;
    bool failedThisAttempt = false;

    FailingSeam(std::vector<Step> failing, int32_t page = 0) : steps(std::move(failing)) {
        pageSize = page;
        VMTestSeam seam{pageSize, &FailingSeam::inject, this};
        VMSetTestSeam(&seam);
    }
    ~FailingSeam() { VMSetTestSeam(nullptr); }
    FailingSeam(const FailingSeam &) = delete;
    FailingSeam &operator=(const FailingSeam &) = delete;

    static int inject(VMCall call, void *context) {
        auto *self = static_cast<FailingSeam *>(context);
        if (call == VMCall::Allocate) {
            ++self->attempt;
            self->failedThisAttempt = false;
        }
        Step step = self->attempt >= 1 && size_t(self->attempt) <= self->steps.size()
                        ? self->steps[size_t(self->attempt - 1)]
                        : Step::None;
        if (self->failedThisAttempt)
            return 0;
        int result = 0;
        if (call == VMCall::Allocate && step == Step::Allocation)
            result = self->error;
        else if (call == VMCall::Deallocate && step == Step::Release)
            result = self->error;
        else if (call == VMCall::Remap && step == Step::Remap)
            result = self->error;
        else if (call == VMCall::Remap && step == Step::Elsewhere)
            result = kVMRemapElsewhere;
        self->failedThisAttempt = result != 0;
        return result;
    }
};
