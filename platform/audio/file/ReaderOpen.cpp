// The open the two readers share (see ReaderOpen.h).
#include "platform/audio/file/ReaderOpen.h"

#include "platform/audio/file/FlacFrames.h"
#include "platform/audio/file/MpegFrames.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <utility>

namespace audiofile {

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
// The frames of the stream whose first frame is at `offset` in [offset, end), each found at the
// end of the one before or, past damage, at the next byte that starts one.
uint64_t countMpegFrames(ByteWindow &bytes, uint64_t offset, uint64_t end) {
    const std::optional<MpegHeader> first = mpegHeaderAt(bytes, offset, end);
    uint64_t count = 0;
    while (first && offset + 4 <= end) {
        const std::optional<MpegHeader> header = mpegHeaderAt(bytes, offset, end);
        if (header && walksAlike(*header, *first)) {
            ++count;
            offset += header->length;
        } else if (std::optional<uint64_t> next = bytes.find(offset + 1, end, 0xFF)) {
            offset = *next;
        } else {
            break;
        }
    }
    return count;
}

// Why a file's content is no audio these readers play, in words.
std::string whyNoAudio(ByteWindow &bytes) {
    if (bytes.fileSize() == 0) {
        return "it is empty";
    }
    const uint64_t afterTags = skipId3v2(bytes);
    if (mpegFrameAt(bytes, afterTags)) {
        // No two frames in a row where the frames begin: damage between every two of them.
        const uint64_t frames = countMpegFrames(bytes, afterTags, mpegRange(bytes).end);
        if (frames > 1) {
            return "it holds " + std::to_string(frames) +
                   " MPEG audio frames, but no two of them in a row where its sound begins: too "
                   "damaged to play";
        }
        return "it holds a single MPEG audio frame, too little to play";
    }
    if (afterTags > 0) {
        return "it holds ID3 tags and no MPEG audio frames after them";
    }
    return "its content is no sound these readers know (MP3, WAV, AIFF, FLAC, Ogg Vorbis)";
}
} // namespace

namespace {
// A file as it is: the same file, with the same bytes, while all of it is the same.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    bool operator==(const FileIdentity &) const = default;
};

std::optional<FileIdentity> identityOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::nullopt;
    }
    return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                        int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                        int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

std::mutex keptLock;
std::optional<std::pair<FileIdentity, SndfilePackets>> keptPackets; // under keptLock
} // namespace

void keepSndfilePackets(int fd, const SndfilePackets &packets) {
    const std::optional<FileIdentity> file = identityOf(fd);
    std::lock_guard lock(keptLock);
    keptPackets.reset();
    if (file) {
        keptPackets.emplace(*file, packets);
    }
}

std::optional<SndfilePackets> sndfilePacketsOpenedBefore(int fd) {
    const std::optional<FileIdentity> file = identityOf(fd);
    std::lock_guard lock(keptLock);
    std::optional<SndfilePackets> kept;
    if (file && keptPackets && keptPackets->first == *file) {
        kept = keptPackets->second;
    }
    keptPackets.reset();
    return kept;
}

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

namespace {
// Where a FLAC file's "fLaC" is: at its start, or after its ID3v2 tags.
std::optional<uint64_t> flacBegin(ByteWindow &bytes) {
    for (uint64_t at : {uint64_t(0), skipId3v2(bytes)}) {
        const uint8_t *magic = bytes.at(at, 4);
        if (magic != nullptr && std::memcmp(magic, "fLaC", 4) == 0) {
            return at;
        }
    }
    return std::nullopt;
}

// The frame to decode from to the end of the decode, whose end is then the length: none where
// the header's length can be believed.
std::optional<int64_t> settleFrom(const SndfileDecoder &decoder, ByteWindow &bytes,
                                  const std::optional<VorbisEnding> &vorbis) {
    const int64_t header = decoder.headerLengthFrames();
    const UInt32 format = decoder.fileFormat().mFormatID;
    if (format == kAudioFormatFLAC) {
        const std::optional<uint64_t> begin = flacBegin(bytes);
        const std::optional<FlacEnding> ending = begin ? flacEnding(bytes, *begin) : std::nullopt;
        if (ending && ending->lastFrameStart) {
            if (header < 0 || int64_t(ending->lastFrameEnd) < header) {
                return int64_t(*ending->lastFrameStart);
            }
            return std::nullopt;
        }
    } else if (format == kAudioFormatVorbis && vorbis) {
        if (header >= 0 && !vorbis->claimsMoreThanItHolds()) {
            return std::nullopt;
        }
        // libsndfile counts frames from the stream's first granule position, which its length
        // tells (a file cut short has none: its last whole page is taken to end it).
        const int64_t first = header >= 0 ? vorbis->lastGranule - header : 0;
        return std::clamp<int64_t>(vorbis->granuleBefore - first, 0,
                                   header >= 0 ? header : INT64_MAX);
    }
    return header < 0 ? std::optional<int64_t>(0) : std::nullopt;
}
} // namespace

std::unique_ptr<SndfileDecoder> openSndfileStream(int fd, ByteWindow &bytes,
                                                  std::optional<ByteRange> range,
                                                  const std::optional<VorbisEnding> &vorbis,
                                                  std::string *why) {
    std::unique_ptr<SndfileDecoder> decoder = SndfileDecoder::open(fd, why, range);
    if (!decoder) {
        return nullptr;
    }
    if (const std::optional<int64_t> from = settleFrom(*decoder, bytes, vorbis)) {
        // A frame the walk took for the last that the decoder cannot reach: the whole decode
        // counts.
        if (!decoder->settleLengthFrom(*from) && (*from == 0 || !decoder->settleLengthFrom(0))) {
            if (why != nullptr) {
                *why = "its length cannot be found by decoding it";
            }
            return nullptr;
        }
    }
    return decoder;
}

} // namespace audiofile
