// The rate conversion recipe and its libsoxr stream.
#include "resample/RateConverter.h"

#include <soxr.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

// libsoxr's high quality (20-bit precision, linear phase, pass band to 91%
// of the lower Nyquist frequency), as sox's `rate` effect uses by default.
// At this precision libsoxr computes in single precision with its SSE
// engine, which every x86-64 processor has; the 28-bit recipe would pick an
// AVX engine where the processor offers one and so give different bits on
// different machines.
constexpr unsigned long kRecipe = SOXR_HQ | SOXR_LINEAR_PHASE;

}  // namespace

RateConverter::RateConverter(double inputRate, double outputRate, unsigned channels) {
    if (!(inputRate > 0.0) || !(outputRate > 0.0) || channels == 0)
        throw std::runtime_error("rate conversion needs positive rates and at least one channel");
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(kRecipe, 0);
    // One thread: the stream's output does not depend on how it is scheduled.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_ = soxr_create(inputRate, outputRate, channels, &error, &io, &quality, &runtime);
    if (error) {
        soxr_delete(soxr_);
        char rates[96];
        std::snprintf(rates, sizeof rates, "cannot convert %g Hz to %g Hz: ", inputRate, outputRate);
        throw std::runtime_error(rates + std::string(error));
    }
}

RateConverter::~RateConverter() { soxr_delete(soxr_); }

RateConverter::Counts RateConverter::run(const float* input, size_t inputFrames, float* output,
                                         size_t outputCapacity) {
    Counts counts;
    // A null input tells libsoxr the stream has ended.
    soxr_process(soxr_, input, inputFrames, &counts.input, output, outputCapacity, &counts.output);
    return counts;
}

RateConverter::Counts RateConverter::process(const float* input, size_t inputFrames, float* output, size_t outputCapacity) {
    // An empty block must not read as the end of the stream.
    static constexpr float kNothing[1] = {};
    return run(input ? input : kNothing, input ? inputFrames : 0, output, outputCapacity);
}

size_t RateConverter::flush(float* output, size_t outputCapacity) {
    return run(nullptr, 0, output, outputCapacity).output;
}

double RateConverter::latencyFrames() const { return soxr_delay(soxr_); }
