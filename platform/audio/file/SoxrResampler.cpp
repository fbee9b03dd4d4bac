// Sample-rate conversion over libsoxr (see SoxrResampler.h). Runs on the reader's thread.
#include "platform/audio/file/SoxrResampler.h"

#include <soxr.h>

// Wraps one libsoxr stream converter: create configures it or returns null, process moves frames
// through it while it keeps filter history between calls, and clear readies it for another signal.
std::unique_ptr<SoxrResampler> SoxrResampler::create(double inRate, double outRate,
                                                     unsigned channels) {
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    // Without this flag libsoxr adds dither noise to 16-bit output.
    io.flags |= SOXR_NO_DITHER;
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t converter = soxr_create(inRate, outRate, channels, &error, &io, &quality, &runtime);
    if (converter == nullptr || error != nullptr) {
        if (converter != nullptr) {
            soxr_delete(converter);
        }
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot be used here.
    std::unique_ptr<SoxrResampler> resampler(new SoxrResampler);
    resampler->converter = converter;
    return resampler;
}

SoxrResampler::~SoxrResampler() {
    if (converter != nullptr) {
        soxr_delete(converter);
    }
}

bool SoxrResampler::process(const int16_t *in, size_t inFrames, size_t *inUsed, int16_t *out,
                            size_t outFrames, size_t *outMade) {
    size_t used = 0;
    size_t made = 0;
    // A null input marks the end, so its length goes in as 0 whatever inFrames says. Either count
    // may come back short; the caller offers untaken frames again.
    soxr_error_t error =
        soxr_process(converter, in, in != nullptr ? inFrames : 0, &used, out, outFrames, &made);
    *inUsed = used;
    *outMade = made;
    return error == nullptr;
}

bool SoxrResampler::clear() {
    return soxr_clear(converter) == nullptr;
}
