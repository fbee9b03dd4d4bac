// The index of an MP3's frames (see MpegIndex.h).
#include "platform/audio/file/MpegIndex.h"

#include "platform/audio/file/MpegPieces.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace audiofile {

static std::optional<MpegStream> walkMpegFrames(ByteWindow &bytes,
                                                std::unique_ptr<KeptBytes> *kept) {
    const ByteRange range = mpegRange(bytes);
    const uint64_t end = range.end;
    std::optional<uint64_t> first = findFirstMpegFrame(bytes, range);
    if (!first) {
        return std::nullopt;
    }
    MpegStream stream;
    stream.first = *mpegHeaderAt(bytes, *first, end);
    stream.end = end;
    stream.begin = *first;
    MpegWalk walk(bytes, stream.first, *first, end);
    if (kept) {
        bytes.keepWindows(versionOf(bytes.descriptor()));
    }
    MpegSegment *segment = nullptr;
    uint64_t endBefore = 0; // the end of the frame before the last
    auto account = [&](const MpegPacket *packet) {
        if (segment == nullptr ||
            (packet->newStream && stream.segments.size() < kMaxMpegSegments)) {
            // A segment begins; one that ended up with no packets gives its place up.
            if (segment == nullptr || segment->packetCount > 0) {
                segment = &stream.segments.emplace_back();
            }
            segment->begin = packet->newStream.value_or(packet->offset);
            segment->first = walk.stream();
            segment->tagFrames.reset();
            if (segment->begin != packet->offset) {
                segment->tagFrames = xingFrameCount(bytes, segment->begin, walk.stream());
            }
        }
        if (stream.packetCount % kMpegCheckpointSpacing == 0) {
            stream.checkpoints.push_back({packet->offset, walk.stream()});
        }
        if (stream.packetCount < kMpegStartPackets && stream.packetCount % kMpegStartStep == 0) {
            stream.startOffsets.push_back(packet->offset);
        }
        if (stream.packetCount == 0) {
            stream.firstPacket = packet->offset;
        }
        ++stream.packetCount;
        ++segment->packetCount;
        stream.maximumPacketSize = std::max(stream.maximumPacketSize, packet->size);
        endBefore = stream.framesEnd;
        stream.framesEnd = segment->end = packet->offset + packet->size;
        stream.skippedBytes = walk.skipped();
        if (kept && !*kept &&
            stream.packetCount * walk.stream().framesPerPacket >=
                kMpegKeptSeconds * walk.stream().rate) {
            *kept = bytes.takeKept();
        }
    };
    // A long file's later pieces are walked on other threads meanwhile (see MpegPieces.h).
    std::unique_ptr<MpegPieces> pieces = MpegPieces::start(bytes, stream.first, *first, end);
    while (std::optional<MpegPacket> packet = walk.next()) {
        account(&*packet);
        while (pieces && walk.offset() >= pieces->nextStart()) {
            // (A read that failed further on has not stopped the walk up to here; where it
            // failed, the pieces' reads fail too, and the walk meets the failure itself.)
            const bool clean = stream.segments.size() == 1 && walk.skipped() == 0 &&
                               walksAlike(walk.stream(), stream.first);
            const MpegPiece *piece = pieces->meet(walk.offset(), clean);
            if (piece == nullptr) {
                continue;
            }
            if (kept && !*kept) {
                *kept = bytes.takeKept();
            }
            // The song's start packet by packet, and after it only what the walk keeps of each.
            MpegPacket taken{piece->first, 0, std::nullopt};
            size_t i = 0;
            for (; i < piece->sizes.size() && stream.packetCount < kMpegStartPackets; ++i) {
                taken.size = piece->sizes[i];
                account(&taken);
                taken.offset += taken.size;
            }
            if (i < piece->sizes.size()) {
                uint64_t at = taken.offset;
                int64_t count = stream.packetCount;
                for (; i < piece->sizes.size(); ++i) {
                    if (count % kMpegCheckpointSpacing == 0) {
                        stream.checkpoints.push_back({at, walk.stream()});
                    }
                    ++count;
                    at += piece->sizes[i];
                }
                segment->packetCount += count - stream.packetCount;
                stream.packetCount = count;
                stream.maximumPacketSize = std::max(stream.maximumPacketSize, piece->largest);
                endBefore = at - piece->sizes.back();
                stream.framesEnd = segment->end = at;
            }
            walk = MpegWalk(bytes, stream.first, piece->end, end);
        }
    }
    pieces.reset();
    if (kept && !*kept) {
        *kept = bytes.takeKept();
    }
    // Where the reads failed, the frames end before the failing byte: the header of the last one
    // was read, but maybe not all of it.
    if (bytes.readFailed() && stream.packetCount > 0 && stream.framesEnd > bytes.unreadableFrom()) {
        if ((stream.packetCount - 1) % kMpegCheckpointSpacing == 0) {
            stream.checkpoints.pop_back();
        }
        if (stream.packetCount - 1 < kMpegStartPackets &&
            (stream.packetCount - 1) % kMpegStartStep == 0) {
            stream.startOffsets.pop_back();
        }
        --stream.packetCount;
        stream.framesEnd = segment->end = std::max(endBefore, stream.firstPacket);
        if (--segment->packetCount == 0) {
            stream.segments.pop_back();
        }
    }
    if (stream.packetCount == 0 || stream.segments.empty()) {
        return std::nullopt;
    }
    return stream;
}

namespace {

// A file as it was when its frames were walked: the same file, not written since.
struct WalkedFile {
    dev_t device;
    ino_t inode;
    off_t size;
    int64_t modifiedNs;
    int64_t changedNs;
    uint64_t windowSize;
    bool operator==(const WalkedFile &) const = default;
};

std::optional<WalkedFile> walkedFileOf(const ByteWindow &bytes) {
    struct stat st;
    if (::fstat(bytes.descriptor(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return WalkedFile{st.st_dev,
                      st.st_ino,
                      st.st_size,
                      int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                      int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
                      bytes.fileSize()};
}

// The last whole walk, for the next packet reader's open. The decoding reader and then the packet
// reader open the song, and each would otherwise read the whole file for the same walk.
std::mutex walkedLock;
std::optional<std::pair<WalkedFile, MpegStream>> lastWalk; // under walkedLock

} // namespace

std::optional<MpegStream> indexMpegFrames(ByteWindow &bytes, std::unique_ptr<KeptBytes> *kept) {
    const std::optional<WalkedFile> file = walkedFileOf(bytes);
    std::optional<MpegStream> stream = walkMpegFrames(bytes, kept);
    // Only a walk that read every byte of a file that did not change under it is kept: a read
    // error stays for each open to meet in its own window.
    std::lock_guard lock(walkedLock);
    lastWalk.reset();
    if (file && stream && !bytes.readFailed() && walkedFileOf(bytes) == file) {
        lastWalk.emplace(*file, *stream);
    } else if (kept) {
        kept->reset();
    }
    return stream;
}

std::optional<MpegStream> indexMpegFramesWalkedBefore(ByteWindow &bytes) {
    if (const std::optional<WalkedFile> file = walkedFileOf(bytes)) {
        std::lock_guard lock(walkedLock);
        if (lastWalk && lastWalk->first == *file) {
            std::optional<MpegStream> walked = std::move(lastWalk->second);
            lastWalk.reset();
            return walked;
        }
    }
    return walkMpegFrames(bytes, nullptr);
}

} // namespace audiofile
