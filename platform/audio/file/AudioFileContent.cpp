// The song's file and its content, shared by the two readers (see AudioFileContent.h).
#include "platform/audio/file/AudioFileContent.h"

#include "platform/audio/file/MpegFrames.h"

#include <cerrno>
#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <string>
#include <sys/stat.h>

namespace audiofile {

// Reads up to `length` bytes at `offset`, retrying short reads; the bytes read, or -1.
ssize_t readAt(int fd, void *buffer, size_t length, uint64_t offset, int *error) {
    size_t done = 0;
    if (error != nullptr) {
        *error = 0;
    }
    while (done < length) {
        ssize_t got =
            ::pread(fd, static_cast<char *>(buffer) + done, length - done, off_t(offset + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (error != nullptr) {
                *error = errno;
            }
            return done > 0 && error != nullptr ? ssize_t(done) : -1;
        }
        if (got == 0) {
            break;
        }
        done += size_t(got);
    }
    return ssize_t(done);
}

FileVersion versionOf(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return {};
    }
    return {int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
            uint64_t(info.st_size)};
}

bool rewrittenSince(int fd, const FileVersion &then) {
    const FileVersion now = versionOf(fd);
    return now.modifiedNs != then.modifiedNs && now.size >= then.size;
}

std::string errnoWords(int error) {
    // strerror_r in the C locale's words, whatever LC_MESSAGES says.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return c != locale_t(0) ? strerror_l(error, c) : std::strerror(error);
}

namespace {
// What a path that is no regular file is, in words.
std::string fileKind(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "it is a directory";
    }
    if (S_ISFIFO(mode)) {
        return "it is a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "it is a socket";
    }
    return "it is a device, not a file";
}
} // namespace

// Opens the regular file a URL names for reading. Never blocks on a pipe or device: those are
// refused after a non-blocking open.
OSStatus openFile(CFURLRef url, FileDescriptor &file, uint64_t &size, FileTrouble &trouble) {
    const char *path = CFURLGetFileSystemPath(url);
    if (path == nullptr) {
        trouble.why = "no path was given";
        return kAudioFileBadArgumentError;
    }
    if (path[0] == '\0') {
        trouble.why = "its path is empty";
        return kAudioFileNotFoundError;
    }
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            trouble.why = "it does not exist (" + errnoWords(error) + ")";
            return kAudioFileNotFoundError;
        case EMFILE:
        case ENFILE:
            trouble.why = "no file descriptors are left (" + errnoWords(error) + ")";
            return kAudioFileNotReadableError;
        default:
            trouble.why = "it cannot be opened (" + errnoWords(error) + ")";
            return kAudioFileNotReadableError;
        }
    }
    FileDescriptor opened(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        trouble.why = "it cannot be opened (" + errnoWords(errno) + ")";
        return kAudioFileNotReadableError;
    }
    if (!S_ISREG(info.st_mode)) {
        trouble.why = fileKind(info.st_mode);
        return kAudioFileNotReadableError;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        trouble.why = "it cannot be opened (" + errnoWords(errno) + ")";
        return kAudioFileNotReadableError;
    }
    // Reading a byte tells a readable file from one whose reads fail.
    unsigned char probe = 0;
    if (info.st_size > 0 && readAt(fd, &probe, 1, 0) != 1) {
        trouble.why = "it could not be read (" + errnoWords(errno) + ")";
        trouble.unreadableFrom = 0;
        trouble.readError = errno;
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
    // An MP3 in a RIFF/WAVE file plays as the MP3 it holds.
    if (std::optional<ByteRange> data = riffMpegData(bytes)) {
        if (findFirstMpegFrame(bytes, *data)) {
            return Content::Mpeg;
        }
    }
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
    if (findFirstMpegFrame(bytes, mpegRange(bytes))) {
        return Content::Mpeg;
    }
    return Content::Unknown;
}

namespace {
// Why a file's content is no audio these readers play, in words.
std::string whyNoAudio(ByteWindow &bytes) {
    if (bytes.fileSize() == 0) {
        return "it is empty";
    }
    const uint64_t afterTags = skipId3v2(bytes);
    if (mpegFrameAt(bytes, afterTags)) {
        return "it holds a single MPEG audio frame, too little to play";
    }
    if (afterTags > 0) {
        return "it holds ID3 tags and no MPEG audio frames after them";
    }
    return "its content is no sound these readers know (MP3, WAV, AIFF, FLAC, Ogg Vorbis)";
}
} // namespace

// Opens a URL's file and tells its content; the status of the open, or that it is no audio.
OSStatus openAudioFile(CFURLRef url, FileDescriptor &file, Content &content,
                       std::optional<ByteWindow> &bytes, FileTrouble &trouble) {
    uint64_t size = 0;
    OSStatus status = openFile(url, file, size, trouble);
    if (status != noErr) {
        return status;
    }
    bytes.emplace(file.get(), size);
    content = detectContent(*bytes);
    if (content != Content::Unknown) {
        return noErr;
    }
    if (bytes->readFailed()) {
        trouble.unreadableFrom = bytes->unreadableFrom();
        trouble.readError = bytes->readError();
        trouble.why = "it could not be read past byte " + std::to_string(trouble.unreadableFrom) +
                      " (" + errnoWords(trouble.readError) + ")";
        return kAudioFileNotReadableError;
    }
    trouble.why = whyNoAudio(*bytes);
    return kAudioFileInvalidFileError;
}

} // namespace audiofile
