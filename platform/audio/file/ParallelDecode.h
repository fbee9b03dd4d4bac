// The first long read of an MP3 decoded across cores, for the decoding reader. The reader's
// thread calls it; the parts decode on threads it starts and joins before it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class Mpg123Decoder;

// Each part of the read is decoded by a decoder of its own, opened as the reader's own was
// (Mpg123Decoder::openAnother), that seeks to the part's first frame, decoding a few MPEG frames
// before it (libmpg123's pre-frames) to fill the bit reservoir and the filter banks, so that the
// part comes out as the decode from the start gives it. Each part also decodes a little past its
// end, which has to match the next part's start bit for bit, or the read is left to the reader's
// own decoder. The last part's decoder then goes on with the stream in its place.
namespace parallelmpeg {

// Reads shorter than this decode on one thread.
constexpr size_t kMinFrames = 1u << 20;

// Decodes the stream's first `frames` frames into out (stereo, 16-bit) in parallel, when frames
// is long enough to gain from it and the length was not found by decoding the whole stream.
// Returns the last part's decoder, which has decoded up to `frames` and goes on with the stream
// as `reader` would (a rewind starts it over as it does `reader`). Null: out holds nothing to
// use, and `reader`, which is not touched, decodes as usual.
std::unique_ptr<Mpg123Decoder> decodeFromStart(const Mpg123Decoder &reader, int16_t *out,
                                               size_t frames);

// Decodes the calling thread's reads in at most this many parts (0: no limit but kMaxParts).
void limitPartsOnThisThread(unsigned parts);

// For tests: decodes with exactly this many parts (0: as many as processors are idle), and how
// many reads have been decoded in parallel so far.
void setPartsForTesting(unsigned parts);
unsigned long parallelReadsForTesting();

} // namespace parallelmpeg
