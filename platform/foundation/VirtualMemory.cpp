// The virtual-memory service on Linux: memfd_create memory mapped with mmap, a second view mapped
// from the same file with MAP_FIXED_NOREPLACE. Set-up and teardown threads only; the set-up's
// remap faults the pages in on helper threads that it starts and joins, or on its own thread
// beside other work.
#include "platform/foundation/VirtualMemory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23; // Linux 5.14
#endif
#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace {

// One anonymous memory file; the descriptor is closed when the last view of it goes.
struct File {
    int fd;
    explicit File(int descriptor) : fd(descriptor) {}
    ~File() { close(fd); }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
};

// A mapped range of a file, keyed in the book by its start address.
struct View {
    size_t size;
    off_t offset;
    std::shared_ptr<File> file;
};

std::mutex bookLock;
std::map<uintptr_t, View> views;    // under bookLock
std::optional<VMTestSeam> testSeam; // under bookLock

// What the seam says about this call: 0 to go on, an error number, or kVMRemapElsewhere.
int injected(VMCall call) {
    std::optional<VMTestSeam> seam;
    {
        std::lock_guard lock(bookLock);
        seam = testSeam;
    }
    if (!seam || !seam->inject)
        return 0;
    return seam->inject(call, seam->context);
}

constinit thread_local bool besideOtherWork = false;

// Faults in the pages of [start, start + size) for writing. A memory file's pages are put in
// about twice as fast from four threads as from one; a part whose thread cannot be had is done
// here. Beside other work, one thread does it all.
void populate(void *start, size_t size) {
    constexpr size_t kParts = 4;
    constexpr size_t kMinPart = size_t{1} << 20;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t parts = besideOtherWork ? 1 : std::clamp<size_t>(size / kMinPart, 1, kParts);
    auto part = [&](size_t i) {
        size_t begin = size * i / parts / page * page;
        size_t end = i + 1 == parts ? size : size * (i + 1) / parts / page * page;
        madvise(static_cast<char *>(start) + begin, end - begin, kPopulateWrite);
    };
    std::vector<std::thread> threads;
    for (size_t i = 1; i < parts; ++i) {
        try {
            threads.emplace_back(part, i);
        } catch (const std::system_error &) {
            part(i);
        }
    }
    part(0);
    for (std::thread &thread : threads)
        thread.join();
}

// Forgets [start, end) in the book, keeping the parts of views outside it. Under bookLock.
void forget(uintptr_t start, uintptr_t end) {
    auto it = views.upper_bound(start);
    if (it != views.begin())
        --it;
    while (it != views.end() && it->first < end) {
        uintptr_t viewStart = it->first;
        uintptr_t viewEnd = viewStart + it->second.size;
        if (viewEnd <= start) {
            ++it;
            continue;
        }
        View view = it->second;
        it = views.erase(it);
        if (viewStart < start)
            views.emplace(viewStart, View{start - viewStart, view.offset, view.file});
        if (viewEnd > end)
            it = views
                     .emplace(end,
                              View{viewEnd - end, view.offset + off_t(end - viewStart), view.file})
                     .first;
    }
}

} // namespace

void VMSetUpBesideOtherWorkOnThisThread(bool beside) {
    besideOtherWork = beside;
}

int32_t VMPageSize() {
    {
        std::lock_guard lock(bookLock);
        if (testSeam && testSeam->pageSize)
            return testSeam->pageSize;
    }
    return int32_t(sysconf(_SC_PAGESIZE));
}

int VMAllocate(void **address, size_t size) {
    if (int status = injected(VMCall::Allocate); status > 0)
        return status;
    if (size == 0)
        return EINVAL;
    int fd = memfd_create("tidewell-ring", MFD_CLOEXEC);
    if (fd < 0)
        return errno;
    auto file = std::make_shared<File>(fd);
    if (ftruncate(fd, off_t(size)) != 0)
        return errno;
    void *start = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (start == MAP_FAILED)
        return errno;
    std::lock_guard lock(bookLock);
    views.insert_or_assign(uintptr_t(start), View{size, 0, std::move(file)});
    *address = start;
    return 0;
}

int VMDeallocate(void *address, size_t size) {
    if (int status = injected(VMCall::Deallocate); status > 0)
        return status;
    if (munmap(address, size) != 0)
        return errno;
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    uintptr_t start = uintptr_t(address);
    std::lock_guard lock(bookLock);
    forget(start, start + (size + page - 1) / page * page);
    return 0;
}

int VMRemap(void **address, size_t size, void *source) {
    int inject = injected(VMCall::Remap);
    if (inject > 0)
        return inject;
    std::lock_guard lock(bookLock);
    uintptr_t from = uintptr_t(source);
    auto it = views.upper_bound(from);
    if (it == views.begin())
        return EINVAL;
    --it;
    if (size == 0 || from + size > it->first + it->second.size)
        return EINVAL;
    const View &sourceView = it->second;
    off_t offset = sourceView.offset + off_t(from - it->first);
    const int prot = PROT_READ | PROT_WRITE;
    void *placed;
    if (inject == kVMRemapElsewhere) {
        // Hold the target range for a moment, so that the kernel has to pick another place.
        void *hold = mmap(*address, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        placed = mmap(nullptr, size, prot, MAP_SHARED, sourceView.file->fd, offset);
        if (hold != MAP_FAILED)
            munmap(hold, size);
    } else {
        placed = mmap(*address, size, prot, MAP_SHARED | MAP_FIXED_NOREPLACE, sourceView.file->fd,
                      offset);
    }
    if (placed == MAP_FAILED)
        return errno;
    // The pages shown twice are about to be filled: fault them in with one call rather than a
    // fault per page, in the source view, which is the one read and filled first. The new view's
    // page-table entries come on first touch (in a mirrored ring only the writes that run past
    // the end reach it, on the producer's thread); setting them up now would double the cost.
    // A kernel without MADV_POPULATE_WRITE faults the pages later.
    //
    // Faulting in holds the address space's lock for reading, and putting in a page (allocated,
    // cleared) is most of the time it takes: every mapping, unmapping and thread start of the
    // process waits for it meanwhile, and so, behind them, do the page faults the lock is then
    // taken for. Beside other work the memory file's pages are therefore put in first, without
    // that lock (a failure leaves them to the faulting in), and only mapped under it.
    if (besideOtherWork)
        fallocate(sourceView.file->fd, 0, offset, off_t(size));
    populate(source, size);
    views.insert_or_assign(uintptr_t(placed), View{size, offset, sourceView.file});
    *address = placed;
    return 0;
}

const char *VMErrorString(int status) {
    return strerror(status);
}

void VMSetTestSeam(const VMTestSeam *seam) {
    std::lock_guard lock(bookLock);
    if (seam)
        testSeam = *seam;
    else
        testSeam.reset();
}
