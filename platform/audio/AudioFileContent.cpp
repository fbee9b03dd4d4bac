// The song's file and its content, shared by the two readers (see AudioFileContent.h).
#include "platform/audio/AudioFileContent.h"

#include "platform/audio/MpegFrames.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace audiofile {

// Reads up to `length` bytes at `offset`, retrying short reads; the bytes read, or -1.
ssize_t readAt(int fd, void *buffer, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t got =
            ::pread(fd, static_cast<char *>(buffer) + done, length - done, off_t(offset + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += size_t(got);
    }
    return ssize_t(done);
}

// Opens the regular file a URL names for reading. Never blocks on a pipe or device: those are
// refused after a non-blocking open.
OSStatus openFile(CFURLRef url, FileDescriptor &file, uint64_t &size) {
    const char *path = CFURLGetFileSystemPath(url);
    if (path == nullptr) {
        return kAudioFileBadArgumentError;
    }
    if (path[0] == '\0') {
        return kAudioFileNotFoundError;
    }
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        switch (errno) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return kAudioFileNotFoundError;
        default:
            return kAudioFileNotReadableError;
        }
    }
    FileDescriptor opened(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return kAudioFileNotReadableError;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        return kAudioFileNotReadableError;
    }
    // Reading a byte tells a readable file from one whose reads fail.
    unsigned char probe = 0;
    if (info.st_size > 0 && readAt(fd, &probe, 1, 0) != 1) {
        return kAudioFileNotReadableError;
    }
    size = uint64_t(info.st_size);
    file.reset(opened.release());
    return noErr;
}

// A fresh descriptor on the same open file, at offset 0, for a library to own.
int duplicateForLibrary(const FileDescriptor &file) {
    int fd = ::fcntl(file.get(), F_DUPFD_CLOEXEC, 0);
    if (fd >= 0 && ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Tells which library reads a file from its first bytes.
Content detectContent(ByteWindow &bytes) {
    if (const uint8_t *b = bytes.at(0, 4)) {
        for (const char *magic : {"RIFF", "RIFX", "RF64", "FORM", "fLaC", "OggS"}) {
            if (std::memcmp(b, magic, 4) == 0) {
                return Content::Sndfile;
            }
        }
    }
    const uint64_t afterTags = skipId3v2(bytes);
    if (const uint8_t *b = afterTags > 0 ? bytes.at(afterTags, 4) : nullptr) {
        if (std::memcmp(b, "fLaC", 4) == 0) {
            return Content::Sndfile;
        }
    }
    if (findFirstMpegFrame(bytes, mpegStreamEnd(bytes))) {
        return Content::Mpeg;
    }
    return Content::Unknown;
}

// Opens a URL's file and tells its content; the status of the open, or that it is no audio.
OSStatus openAudioFile(CFURLRef url, FileDescriptor &file, Content &content,
                       std::optional<ByteWindow> &bytes) {
    uint64_t size = 0;
    OSStatus status = openFile(url, file, size);
    if (status != noErr) {
        return status;
    }
    bytes.emplace(file.get(), size);
    content = detectContent(*bytes);
    if (bytes->readFailed()) {
        return kAudioFileNotReadableError;
    }
    return content == Content::Unknown ? kAudioFileInvalidFileError : noErr;
}

} // namespace audiofile
