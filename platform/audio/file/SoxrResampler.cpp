// Sample-rate conversion over libsoxr (see SoxrResampler.h), loaded with dlopen when the first
// converter is made. Runs on the reader's thread.
#include "platform/audio/file/SoxrResampler.h"

#include "platform/foundation/DynamicLibrary.h"

#include <mutex>
#include <soxr.h>
#include <string>

namespace {
// clang-format off
#define TW_SOXR_FUNCTIONS(X) \
    X(soxr_create) X(soxr_delete) X(soxr_process) X(soxr_clear) X(soxr_io_spec) \
    X(soxr_quality_spec) X(soxr_runtime_spec)
// clang-format on
TW_DYNAMIC_LIBRARY(SoxrLibrary, TW_SOXR_FUNCTIONS)

// Only a song at another rate than the output's needs libsoxr (and the OpenMP runtime it brings):
// the program's start does not load it. Loaded once for the process; null when it cannot be.
const SoxrLibrary *library() {
    return TwLoadLibraryOnce<SoxrLibrary>("libsoxr.so.0", nullptr);
}
} // namespace

std::unique_ptr<SoxrResampler> SoxrResampler::create(double inRate, double outRate,
                                                     unsigned channels) {
    const SoxrLibrary *lib = library();
    if (lib == nullptr) {
        return nullptr;
    }
    soxr_io_spec_t io = lib->soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    io.flags |= SOXR_NO_DITHER;
    soxr_quality_spec_t quality = lib->soxr_quality_spec(SOXR_HQ, 0);
    soxr_runtime_spec_t runtime = lib->soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t converter = lib->soxr_create(inRate, outRate, channels, &error, &io, &quality, &runtime);
    if (converter == nullptr || error != nullptr) {
        if (converter != nullptr) {
            lib->soxr_delete(converter);
        }
        return nullptr;
    }
    std::unique_ptr<SoxrResampler> resampler(new SoxrResampler);
    resampler->converter = converter;
    return resampler;
}

SoxrResampler::~SoxrResampler() {
    if (converter != nullptr) {
        library()->soxr_delete(converter);
    }
}

bool SoxrResampler::process(const int16_t *in, size_t inFrames, size_t *inUsed, int16_t *out,
                            size_t outFrames, size_t *outMade) {
    size_t used = 0;
    size_t made = 0;
    soxr_error_t error = library()->soxr_process(converter, in, in != nullptr ? inFrames : 0, &used,
                                                 out, outFrames, &made);
    *inUsed = used;
    *outMade = made;
    return error == nullptr;
}

bool SoxrResampler::clear() {
    return library()->soxr_clear(converter) == nullptr;
}
