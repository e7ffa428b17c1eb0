// The one conversion from the synthesizer's float samples to the 16-bit
// samples a listener hears. The audio output and the render tool both use it,
// so that what a musician renders is what the player plays.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "synth/Dsp.h"

constexpr float kSampleLimit = 32600.0f;

// x times gain, rounded to the nearest integer with ties to even, limited to
// -32600..32600 (not the full 16-bit range). A NaN becomes silence.
inline int16_t convertSample(float x, float gain) {
    float v = x * gain;
    if (!(v > -kSampleLimit)) v = std::isnan(v) ? 0.0f : -kSampleLimit;
    if (v > kSampleLimit) v = kSampleLimit;
    return static_cast<int16_t>(dsp::roundToIntegral(v));
}

// Whether x times gain is held at the limit by the conversion: the sample
// is clipped, or lands right on the limit.
inline bool reachesSampleLimit(float x, float gain) { return std::fabs(x * gain) >= kSampleLimit; }

inline void convertSamples(const float* in, int16_t* out, size_t count, float gain) {
    for (size_t i = 0; i < count; ++i) out[i] = convertSample(in[i], gain);
}
