// The walk over a long MP3's frames shared out across cores: the walk of the whole file (in
// MpegIndex.cpp) walks its first piece, and threads started here walk the others, each from the
// first frame at its start. Where the walk comes to the next piece's start exactly at that frame,
// and neither met anything but frames of the stream it began in, back to back, the piece's frames
// are what the walk would have found there (the same offset in the same stream always walks the
// same way), and it takes them over and goes on from the piece's end. Anywhere else it walks on
// itself. The walk's thread calls everything here; the pieces' threads are started by start and
// joined by meet or the destructor.
#pragma once

#include "platform/audio/file/AudioFileContent.h"
#include "platform/audio/file/MpegFrames.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <vector>

namespace audiofile {

// A piece walked on a thread of its own.
struct MpegPiece {
    uint64_t start = 0; // where the piece begins
    uint64_t to = 0;    // where the next one begins (the piece's walk goes on to the frame there)
    uint64_t first = 0; // its first frame
    uint64_t end = 0;   // where its walk stopped: the end of its last frame
    std::vector<uint16_t> sizes; // its frames, back to back from `first`
    uint32_t largest = 0;        // the largest of them
    bool clean = false;          // only frames of the stream, back to back, every byte read
};

class MpegPieces {
  public:
    // The pieces after the first of the frames [from, end) in the stream `like`, each walked on a
    // thread of its own; null where the file is too short to gain from it, or no processor
    // is idle.
    static std::unique_ptr<MpegPieces> start(ByteWindow &bytes, const MpegHeader &like,
                                             uint64_t from, uint64_t end);
    ~MpegPieces();
    MpegPieces(const MpegPieces &) = delete;
    MpegPieces &operator=(const MpegPieces &) = delete;

    // Where the next piece begins (UINT64_MAX after the last).
    uint64_t nextStart() const {
        return next < pieces.size() ? pieces[next]->piece.start : UINT64_MAX;
    }
    // The walk, just after a frame, has reached nextStart at `offset`: the next piece when its
    // first frame is there and it and the walk so far (`clean`: one stream, back to back) were
    // clean, else null. Either way the walk is done with that piece.
    const MpegPiece *meet(uint64_t offset, bool clean);

  private:
    struct Running {
        MpegPiece piece;
        std::unique_ptr<ByteWindow> bytes;
        MpegPieces *all = nullptr;
        pthread_t thread{};
        bool started = false;
    };
    MpegPieces() = default;
    // A piece's thread: waits for the others to have started, then walks its piece.
    static void *run(void *running);
    void walk(MpegPiece &piece, ByteWindow &bytes);
    void join(Running &running);
    MpegHeader like{};
    uint64_t framesEnd = 0;
    std::vector<std::unique_ptr<Running>> pieces;
    size_t next = 0;
    std::atomic<bool> stopping{false};
    std::atomic<bool> go{false};
};

// For tests: pieces of at least this many bytes (0: as the program walks), and how many pieces
// walks have taken over so far.
void setMpegPieceBytesForTesting(uint64_t bytes);
unsigned long mpegPiecesTakenForTesting();

} // namespace audiofile
