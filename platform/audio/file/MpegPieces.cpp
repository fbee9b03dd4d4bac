// The walk over a long MP3's frames shared out across cores (see MpegPieces.h). The walk's thread
// runs start, meet and the destructor; each piece's thread runs walk.
#include "platform/audio/file/MpegPieces.h"

#include "platform/audio/file/IdleProcessors.h"

#include <algorithm>

namespace audiofile {
namespace {

// A piece takes about a millisecond to walk from the page cache; shorter ones gain nothing over
// the thread that walks them.
constexpr uint64_t kMinPieceBytes = 8 * 1024 * 1024;
constexpr unsigned kMaxPieces = 16;
// A piece's window is small: the fewer pages its thread first touches, the less the threads
// starting meanwhile wait for the memory map.
constexpr size_t kPieceWindowBytes = 128 * 1024;
constexpr size_t kPieceStackBytes = 256 * 1024;
constinit std::atomic<uint64_t> pieceBytesForTesting{0};
constinit std::atomic<unsigned long> piecesTaken{0};

// The shortest frame of the stream: its lowest bit rate.
uint64_t shortestFrame(const MpegHeader &like) {
    const long lowest = like.version == 0 ? 32000 : 8000;
    const long scale = like.version == 0 ? 144 : 72;
    return uint64_t(std::max(24L, scale * lowest / std::max(like.rate, 1L)));
}

} // namespace

std::unique_ptr<MpegPieces> MpegPieces::start(ByteWindow &bytes, const MpegHeader &like,
                                              uint64_t from, uint64_t end) {
    const uint64_t forced = pieceBytesForTesting.load();
    if (end <= from) {
        return nullptr;
    }
    const uint64_t span = end - from;
    const unsigned count =
        unsigned(std::min<uint64_t>({span / (forced ? forced : kMinPieceBytes), kMaxPieces,
                                     forced ? kMaxPieces : uint64_t(idleProcessors())}));
    if (count < 2) {
        return nullptr;
    }
    std::unique_ptr<MpegPieces> pieces(new MpegPieces);
    pieces->like = like;
    pieces->framesEnd = end;
    // The first piece, the caller's, is half as long as the others: its thread starts the others
    // first, and keeps what it reads of the song's start.
    // Everything a piece's walk uses is made here, so that its thread allocates nothing (a
    // thread that allocates makes a malloc arena of its own, left resident after it ends): its
    // window, the room for its frames (a walk that would need more gives the piece up), and the
    // last piece's window's copy of the file's last bytes.
    for (unsigned i = 1; i < count; ++i) {
        auto running = std::make_unique<Running>();
        MpegPiece &piece = running->piece;
        piece.start = from + span * (2 * i - 1) / (2 * count - 1);
        piece.to = i + 1 < count ? from + span * (2 * i + 1) / (2 * count - 1) : UINT64_MAX;
        running->bytes =
            std::make_unique<ByteWindow>(bytes.descriptor(), bytes.fileSize(), kPieceWindowBytes);
        const uint64_t reach = std::min(piece.to, end) - piece.start;
        piece.sizes.reserve(size_t(reach / shortestFrame(like) + 64));
        if (i + 1 == count && bytes.fileSize() > 0) {
            running->bytes->at(bytes.fileSize() - 1, 1);
        }
        running->all = pieces.get();
        pieces->pieces.push_back(std::move(running));
    }
    // The threads wait to walk until all have started: a thread starts slowly while others of
    // the process run (its stack's mapping stops them all for a moment).
    // A walk needs little stack: small stacks are mapped and unmapped faster, and more of them
    // are kept for the threads started next.
    pthread_attr_t attributes;
    const bool attributed = pthread_attr_init(&attributes) == 0;
    const bool small = attributed && pthread_attr_setstacksize(&attributes, kPieceStackBytes) == 0;
    for (std::unique_ptr<Running> &running : pieces->pieces) {
        // Without a thread the piece is left to the walk.
        running->started = pthread_create(&running->thread, small ? &attributes : nullptr,
                                          &MpegPieces::run, running.get()) == 0;
    }
    if (attributed) {
        pthread_attr_destroy(&attributes);
    }
    pieces->go.store(true);
    pieces->go.notify_all();
    return pieces;
}

void *MpegPieces::run(void *arg) {
    Running &running = *static_cast<Running *>(arg);
    MpegPieces &all = *running.all;
    all.go.wait(false);
    all.walk(running.piece, *running.bytes);
    return nullptr;
}

void MpegPieces::walk(MpegPiece &piece, ByteWindow &bytes) {
    const std::optional<uint64_t> first = findFirstMpegFrame(bytes, {piece.start, framesEnd});
    if (!first) {
        return;
    }
    piece.first = *first;
    MpegWalk frames(bytes, like, *first, framesEnd);
    uint64_t at = *first;
    while (!stopping.load(std::memory_order_relaxed)) {
        const std::optional<MpegPacket> packet = frames.next();
        if (!packet) {
            break; // the end of the frames
        }
        if (packet->newStream || frames.skipped() != 0 || packet->offset != at ||
            packet->size > UINT16_MAX || piece.sizes.size() == piece.sizes.capacity()) {
            return;
        }
        piece.sizes.push_back(uint16_t(packet->size));
        piece.largest = std::max(piece.largest, packet->size);
        at += packet->size;
        if (at >= piece.to) {
            break;
        }
    }
    piece.end = frames.offset();
    piece.clean = !stopping.load(std::memory_order_relaxed) && !bytes.readFailed();
}

void MpegPieces::join(Running &running) {
    if (running.started) {
        pthread_join(running.thread, nullptr);
        running.started = false;
    }
}

const MpegPiece *MpegPieces::meet(uint64_t offset, bool clean) {
    if (!clean) {
        stopping.store(true); // the walk will not take any piece over now
    }
    Running &running = *pieces[next++];
    join(running);
    if (!clean || !running.piece.clean || running.piece.first != offset) {
        return nullptr;
    }
    piecesTaken.fetch_add(1);
    return &running.piece;
}

MpegPieces::~MpegPieces() {
    stopping.store(true);
    for (std::unique_ptr<Running> &running : pieces) {
        join(*running);
    }
}

void setMpegPieceBytesForTesting(uint64_t bytes) {
    pieceBytesForTesting.store(bytes);
}

unsigned long mpegPiecesTakenForTesting() {
    return piecesTaken.load();
}

} // namespace audiofile
