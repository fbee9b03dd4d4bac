// The first long read of an MP3 decoded across cores, for the decoding reader. The reader's
// thread calls it; the parts decode on threads it starts and joins before it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct mpg123_handle_struct;

// Each part of the read is decoded by a fresh libmpg123 decoder of its own that seeks to the
// part's first frame, decoding a few MPEG frames before it (libmpg123's pre-frames) to fill the
// bit reservoir and the filter banks, so that the part comes out as the decode from the start
// gives it. Each part also decodes a little past its end, which has to match the next part's
// start bit for bit, or the read is left to the reader's own decoder. The last part's decoder
// then goes on with the stream.
class ParallelMpegStream {
  public:
    // Keeps a duplicate of fd, the MP3 file's descriptor, read with pread only, so that the
    // file offset that fd shares with the reader's own decoder stays; lengthFrames is the stream's
    // exact length. Each decoder opens the stream as the reader's own did: it scans the whole
    // stream unless tagCoversFile and the tag is exact (the scan leaves the decoder in a state
    // of its own). Null when fd is not open.
    static std::unique_ptr<ParallelMpegStream> open(int fd, int64_t lengthFrames,
                                                    bool tagCoversFile);
    ~ParallelMpegStream();
    ParallelMpegStream(const ParallelMpegStream &) = delete;
    ParallelMpegStream &operator=(const ParallelMpegStream &) = delete;

    // Decodes the stream's first `frames` frames into out (stereo, 16-bit) in parallel, when
    // frames is long enough to gain from it. True when every part decoded and matched: the
    // stream then goes on from there (read). False: out holds nothing to use, and the reader's
    // own decoder decodes as usual.
    bool decodeFromStart(int16_t *out, size_t frames);
    // Whether the stream goes on after a parallel decode from the start.
    bool active() const { return continuing != nullptr; }
    // The next frames of the stream after decodeFromStart; fewer only at its end.
    size_t read(int16_t *out, size_t frames);
    // Lets go of the decoder that went on (the reader has started over).
    void reset();

    // Reads shorter than this decode on one thread.
    static constexpr size_t kMinFrames = 1u << 20;
    // For tests: decodes with exactly this many parts (0: as many as the processors allow), and
    // how many reads have been decoded in parallel so far.
    static void setPartsForTesting(unsigned parts);
    static unsigned long parallelReadsForTesting();

  private:
    ParallelMpegStream() = default;
    mpg123_handle_struct *newDecoder(bool seeks) const;
    int fd = -1;
    int64_t length = 0;
    bool trustTag = false;
    mpg123_handle_struct *continuing = nullptr;
};
