// MirrorRing's set-up and release: the twice-mapped memory built through the virtual-memory
// service. Main thread (before the producer and the consumer start, after they stop).
#include "Classes/MirrorRing.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "platform/foundation/VirtualMemory.h"

namespace {

constexpr int kAttempts = 4;

// This source file's name without its directories, as the reports give it.
constexpr const char *sourceName() {
    std::string_view path = __FILE__;
    size_t slash = path.find_last_of('/');
    return &__FILE__[slash == std::string_view::npos ? 0 : slash + 1];
}

void report(int line, const char *operation, int status) {
    printf("%s:%d: %s: %s\n", sourceName(), line, operation, VMErrorString(status));
}

} // namespace

bool MirrorRingInit(MirrorRing *buffer, int32_t length) {
    const int64_t pageSize = VMPageSize();
    const int64_t rounded = (int64_t(length) + pageSize - 1) & ~(pageSize - 1);
    // The two views together must stay addressable by 32-bit offsets.
    if (length <= 0 || 2 * rounded > INT32_MAX) {
        report(__LINE__, "Buffer allocation", EINVAL);
        return false;
    }

    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const bool last = attempt == kAttempts;
        buffer->length = int32_t(rounded);
        const size_t size = size_t(rounded);

        void *base = nullptr;
        if (int status = VMAllocate(&base, 2 * size); status != 0) {
            if (last) {
                report(__LINE__, "Buffer allocation", status);
                return false;
            }
            continue;
        }
        void *upper = static_cast<char *>(base) + size;

        if (int status = VMDeallocate(upper, size); status != 0) {
            VMDeallocate(base, size);
            // The upper half is still held too: give it back as well, or it would leak.
            VMDeallocate(upper, size);
            if (last) {
                report(__LINE__, "Buffer deallocation", status);
                return false;
            }
            continue;
        }

        void *mirror = upper;
        if (int status = VMRemap(&mirror, size, base); status != 0) {
            VMDeallocate(base, size);
            if (last) {
                report(__LINE__, "Remap buffer memory", status);
                return false;
            }
            continue;
        }

        if (mirror != upper) {
            VMDeallocate(mirror, size);
            VMDeallocate(base, size);
            if (last) {
                puts("Couldn't map buffer memory to end of buffer");
                return false;
            }
            continue;
        }

        buffer->buffer = base;
        buffer->fillCount.store(0);
        buffer->tail = 0;
        buffer->head = 0;
        return true;
    }
    return false;
}

void MirrorRingRelease(MirrorRing *buffer) {
    if (!buffer->buffer)
        return;
    VMDeallocate(buffer->buffer, 2 * size_t(buffer->length));
    buffer->buffer = nullptr;
    buffer->length = 0;
    buffer->tail = 0;
    buffer->head = 0;
    buffer->fillCount.store(0);
}
