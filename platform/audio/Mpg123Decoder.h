// MP3 decoding over libmpg123: 16-bit stereo at the file's own rate, gapless, exact length.
// One thread at a time uses a decoder (the thread that holds its reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct mpg123_handle_struct;

class Mpg123Decoder {
  public:
    // Opens the MP3 stream on fd, which the decoder takes over and closes. Null when libmpg123
    // finds no decodable MPEG audio in it. With `tagCoversFile` (a LAME/Info or Xing tag whose
    // byte count the file holds) the tag's length is exact; otherwise every frame is counted
    // by a scan of the whole file.
    static std::unique_ptr<Mpg123Decoder> open(int fd, bool tagCoversFile);
    ~Mpg123Decoder();
    Mpg123Decoder(const Mpg123Decoder &) = delete;
    Mpg123Decoder &operator=(const Mpg123Decoder &) = delete;

    long sampleRate() const { return rate; }
    int channels() const { return channelCount; }
    // Frames per MPEG frame: 1152 for MPEG 1, 576 for MPEG 2 and 2.5 (layer III).
    int framesPerPacket() const { return samplesPerFrame; }
    // The exact length in frames at the file's rate, known from the open on.
    int64_t lengthFrames() const { return length; }

    // Decodes up to `frames` interleaved stereo frames into `out` (mono in both channels) and
    // returns how many it wrote: fewer only when the stream has ended (or is damaged past repair).
    size_t read(int16_t *out, size_t frames);
    // Starts the stream over with a fresh decoder, so that it decodes exactly as after the
    // open (a seek inside libmpg123 keeps some decoder state and can differ in the last bit).
    bool rewind();

  private:
    Mpg123Decoder() = default;
    bool start();
    mpg123_handle_struct *handle = nullptr;
    int fd = -1;
    long rate = 0;
    int channelCount = 0;
    int samplesPerFrame = 0;
    int64_t length = 0;
    bool trustTag = false;
};
