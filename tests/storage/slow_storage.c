// A slow and failing storage for the tests, preloaded with LD_PRELOAD: every read of one named
// file (read, readv, pread) waits a set time first, and reads from a set byte on fail with EIO.
// Runs on whichever thread reads. Set by the environment, read at each call:
//   TIDEWELL_STORAGE_FILE      the file (any path to it: it is known by its device and inode)
//   TIDEWELL_STORAGE_DELAY_MS  the wait before every read of it, in milliseconds (0 unless set)
//   TIDEWELL_STORAGE_FAIL_AT   the byte from which its reads fail (a read that reaches it stops
//                              short there; the next one fails)
// tidewell_storage_reads() counts the reads of the file, for a test that preloads the shim
// into itself.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static atomic_long reads;

long tidewell_storage_reads(void) {
    return atomic_load(&reads);
}

// Whether fd is the named file.
static int isTarget(int fd) {
    const char *path = getenv("TIDEWELL_STORAGE_FILE");
    struct stat target, opened;
    if (path == NULL || *path == '\0' || stat(path, &target) != 0 || fstat(fd, &opened) != 0)
        return 0;
    return target.st_dev == opened.st_dev && target.st_ino == opened.st_ino;
}

// Counts the read, waits, and trims it at the failing byte: the bytes it may read, or -1 (EIO).
static ssize_t admit(int fd, off_t offset, size_t count) {
    if (!isTarget(fd))
        return (ssize_t)count;
    atomic_fetch_add(&reads, 1);
    const char *delay = getenv("TIDEWELL_STORAGE_DELAY_MS");
    long ms = delay ? atol(delay) : 0;
    if (ms > 0) {
        struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&wait, &wait) != 0 && errno == EINTR)
            ;
    }
    const char *failAt = getenv("TIDEWELL_STORAGE_FAIL_AT");
    if (failAt != NULL && *failAt != '\0' && offset >= 0) {
        off_t bad = (off_t)atoll(failAt);
        if (offset >= bad) {
            errno = EIO;
            return -1;
        }
        if ((off_t)count > bad - offset)
            return (ssize_t)(bad - offset);
    }
    return (ssize_t)count;
}

static off_t here(int fd) {
    return lseek(fd, 0, SEEK_CUR);
}

ssize_t read(int fd, void *buffer, size_t count) {
    static ssize_t (*next)(int, void *, size_t);
    if (next == NULL)
        next = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    ssize_t allowed = admit(fd, here(fd), count);
    if (allowed < 0)
        return -1;
    return next(fd, buffer, (size_t)allowed);
}

ssize_t pread(int fd, void *buffer, size_t count, off_t offset) {
    static ssize_t (*next)(int, void *, size_t, off_t);
    if (next == NULL)
        next = (ssize_t(*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread");
    ssize_t allowed = admit(fd, offset, count);
    if (allowed < 0)
        return -1;
    return next(fd, buffer, (size_t)allowed, offset);
}

ssize_t pread64(int fd, void *buffer, size_t count, off_t offset) {
    return pread(fd, buffer, count, offset);
}

// Whole vectors only, as the libraries use them: a cut inside one is rounded down to the
// vectors before it (at least the first one's share).
ssize_t readv(int fd, const struct iovec *vectors, int count) {
    static ssize_t (*next)(int, const struct iovec *, int);
    if (next == NULL)
        next = (ssize_t(*)(int, const struct iovec *, int))dlsym(RTLD_NEXT, "readv");
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += vectors[i].iov_len;
    ssize_t allowed = admit(fd, here(fd), total);
    if (allowed < 0)
        return -1;
    if ((size_t)allowed == total)
        return next(fd, vectors, count);
    static ssize_t (*plain)(int, void *, size_t);
    if (plain == NULL)
        plain = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    size_t first = vectors[0].iov_len < (size_t)allowed ? vectors[0].iov_len : (size_t)allowed;
    return plain(fd, vectors[0].iov_base, first);
}
