// The virtual-memory service: memory whose pages can be mapped a second time at another address,
// as the ring's set-up needs. Set-up and teardown threads only (the main thread); not real-time.
#pragma once

#include <cstddef>
#include <cstdint>

// Every call returns 0 on success or the system's error number. They may be called from any one
// thread at a time or from several; the service keeps its own book under a lock.

// The size of a page in bytes (the system's, or the one a test set).
int32_t VMPageSize();

// Allocates size bytes of shared, zero-filled, read-write memory anywhere in the address space
// and stores its start in *address. The memory is backed by an anonymous memory file, so its
// pages can later be shown a second time with VMRemap.
int VMAllocate(void **address, size_t size);

// Unmaps size bytes from address on (any part of one or more allocations or remapped views).
// The backing memory goes away once no view shows it any longer.
int VMDeallocate(void *address, size_t size);

// Maps the size bytes from source on (which must lie within one allocation or view) a second
// time, sharing their pages, at exactly *address; never over an existing mapping (EEXIST then).
// On success *address holds where the view was placed, which callers must check: a kernel that
// does not know the no-replace flag takes the address only as a hint. The pages shown twice are
// faulted in, in both views, where the kernel can do so in one call.
int VMRemap(void **address, size_t size, void *source);

// Whether the calling thread's set-ups run beside other work of the process (false until set):
// VMRemap then faults the pages in on the calling thread alone, and holds the address space's
// lock, which the other threads' mappings and page faults wait for, as briefly as it can.
void VMSetUpBesideOtherWorkOnThisThread(bool beside);

// The system's text for a status returned above.
const char *VMErrorString(int status);

// Test seam. While a seam is set, each of the three calls above first asks inject(): a positive
// result is returned as that call's error number without doing anything; for VMRemap,
// kVMRemapElsewhere places the view wherever the kernel likes. A nonzero pageSize replaces the
// system's (it must be a multiple of it, e.g. 16,384).
enum class VMCall { Allocate, Deallocate, Remap };
inline constexpr int kVMRemapElsewhere = -1;
struct VMTestSeam {
    int32_t pageSize = 0;
    int (*inject)(VMCall call, void *context) = nullptr;
    void *context = nullptr;
};
// Sets the seam (copied), or removes it with nullptr.
void VMSetTestSeam(const VMTestSeam *seam);
