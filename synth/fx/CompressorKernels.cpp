/*
 * Vector loops for two steps of the compressor: turning detector levels into target gains, and
 * passing the signal through the delay line under the smoothed gains. The compressor picks the
 * AVX2 or the SSE2 build at run time and smooths the targets between the two steps.
 */
#include "synth/fx/CompressorKernels.h"

#include <immintrin.h>

#include <cstring>

#include "synth/CpuFeatures.h"
#include "synth/voice/LaneLoads.h"

namespace TUNEPACK_KERNELS {

namespace {

constexpr int kWidth = cpu::kVectorFloats;
using Lanes = float __attribute__((vector_size(4 * kWidth)));
using LaneBits = uint32_t __attribute__((vector_size(4 * kWidth)));
constexpr uint32_t kOneBits = 0x3F800000u;

inline Lanes load(const float* p) { return loadLanes<Lanes>(p); }
inline void store(float* p, Lanes v) { storeLanes(p, v); }

inline Lanes squareRoot(Lanes v) {
#if TUNEPACK_AVX2_COPY
    return _mm256_sqrt_ps(v);
#else
    return _mm_sqrt_ps(v);
#endif
}

// RMS levels arrive as running sums: 2048 over 8192 squares becomes 0.5 before the threshold
// scale. A level of 3 with ratio 0.5 gives 1 / (1 + 2 * 0.5) = 0.5; ratio 1 gives 1/3, which holds
// the output at the threshold.
[[gnu::always_inline]] inline Lanes targetsOf(Lanes v, bool rms, Lanes rootScale, Lanes scale, Lanes ratio) {
    const Lanes zero = {}, one = zero + 1.0f;
    // Rounding can leave a running sum slightly below zero, whose root would be NaN.
    if (rms) v = squareRoot(v > zero ? v : zero) * rootScale * scale;
    // Non-negative floats order like their bit patterns, so an integer compare finds levels under
    // 1.
    const LaneBits below = LaneBits(v) < kOneBits;
    return below ? one : one / (one + (v - one) * ratio);
}

}  // namespace

void targetGains(float* values, int count, bool rms, float rootScale, float scale, float ratio) {
    const Lanes zero = {};
    const Lanes rootLanes = zero + rootScale, scaleLanes = zero + scale, ratioLanes = zero + ratio;
    int i = 0;
    for (; i + kWidth <= count; i += kWidth) store(values + i, targetsOf(load(values + i), rms, rootLanes, scaleLanes, ratioLanes));
    if (i == count) return;
    // The rest in one vector filled with zeros, whose lanes nothing keeps.
    float rest[kWidth] = {};
    // Copies only the remaining values, so nothing past count is touched.
    std::memcpy(rest, values + i, sizeof(float) * size_t(count - i));
    store(rest, targetsOf(load(rest), rms, rootLanes, scaleLanes, ratioLanes));
    std::memcpy(values + i, rest, sizeof(float) * size_t(count - i));
}

void delayThroughGains(float* x, float* line, const float* gains, int count, float inGain, float outGain) {
    int i = 0;
    for (; i + kWidth <= count; i += kWidth) {
        // The old samples must be read before the new ones take their slots, or the delay would be
        // lost.
        const Lanes delayed = load(line + i) * outGain;
        store(line + i, load(x + i) * inGain);
        store(x + i, delayed * load(gains + i));
    }
    for (; i < count; ++i) {
        const float delayed = line[i] * outGain;
        line[i] = x[i] * inGain;
        x[i] = delayed * gains[i];
    }
}

}  // namespace TUNEPACK_KERNELS
