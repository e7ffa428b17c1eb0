// The one conversion from the synthesizer's float samples to the 16-bit
// samples a listener hears. The audio output and the render tool both use it,
// so that what a musician renders is what the player plays.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// convertSample over count samples, four at a time: the same operations in
// the same order in each lane, so the same values to the bit (a NaN lane is
// cleared before the limits, the rounding adds and takes away 2^23 on the
// magnitude as dsp::roundToIntegral does, and the limited values fit 16 bits).
inline void convertSamples(const float* in, int16_t* out, size_t count, float gain) {
    using Floats = float __attribute__((vector_size(16)));
    using Words = int32_t __attribute__((vector_size(16)));
    using Shorts = int16_t __attribute__((vector_size(8)));
    constexpr size_t kLanes = 4;
    constexpr int32_t kSignBit = INT32_MIN;
    constexpr float kNoFraction = 8388608.0f;  // 2^23
    const Floats low = {-kSampleLimit, -kSampleLimit, -kSampleLimit, -kSampleLimit};
    const Floats high = {kSampleLimit, kSampleLimit, kSampleLimit, kSampleLimit};
    size_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        Floats v;
        std::memcpy(&v, in + i, sizeof v);
        v *= gain;
        Words bits = Words(v) & (v == v);
        Words keep = Floats(bits) > low;
        bits = (bits & keep) | (Words(low) & ~keep);
        keep = Floats(bits) > high;
        bits = (Words(high) & keep) | (bits & ~keep);
        const Words sign = bits & kSignBit;
        const Floats rounded = (Floats(bits & ~kSignBit) + kNoFraction) - kNoFraction;
        const Shorts values = __builtin_convertvector(__builtin_convertvector(Floats(Words(rounded) | sign), Words), Shorts);
        std::memcpy(out + i, &values, sizeof values);
    }
    for (; i < count; ++i) out[i] = convertSample(in[i], gain);
}
