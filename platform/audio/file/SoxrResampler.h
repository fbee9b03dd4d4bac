// Sample-rate conversion over libsoxr: interleaved 16-bit stereo, high quality, no dither,
// keeping its state from one call to the next. Used by the thread that holds the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct soxr;

class SoxrResampler {
  public:
    // A converter from inRate to outRate for `channels` interleaved 16-bit channels; null when
    // libsoxr refuses the rates.
    static std::unique_ptr<SoxrResampler> create(double inRate, double outRate, unsigned channels);
    ~SoxrResampler();
    SoxrResampler(const SoxrResampler &) = delete;
    SoxrResampler &operator=(const SoxrResampler &) = delete;

    // Converts from `in` (inFrames frames; null for the end of the input, which flushes the
    // converter's tail) into `out` (room for outFrames frames). Sets the frames taken and made;
    // false on a library failure.
    bool process(const int16_t *in, size_t inFrames, size_t *inUsed, int16_t *out, size_t outFrames,
                 size_t *outMade);
    // Forgets all input so far: the next call starts a fresh signal.
    bool clear();

  private:
    SoxrResampler() = default;
    soxr *converter = nullptr;
};
