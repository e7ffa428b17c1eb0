#include "synth/voice/Oscillator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "synth/CpuFeatures.h"
#include "synth/Dsp.h"
#include "synth/voice/OscillatorKernels.h"
#include "synth/voice/OscillatorLanes.h"
#include "synth/voice/Sine.h"

namespace {

constexpr int32_t kModeBits = 7;
constexpr float kPhaseScale = 2147483648.0f;  // 2^31: a color of 1 is half of 2^32, doubled

// Four samples at a time (OscillatorLanes.h); the triangle/saw, the pulse
// and the sine have their own kernels (OscillatorKernels.h).
using Lanes = float __attribute__((vector_size(16)));
using LaneBits = uint32_t __attribute__((vector_size(16)));
using oscillator_lanes::combine;
using oscillator_lanes::forEachLanes;
using oscillator_lanes::phaseFractions;

// The white value in [-1, 1) from the top bits of a seed: a float in [2, 4)
// built from bits, minus 3.
inline float whiteFromSeed(uint32_t seed) {
    constexpr uint32_t kTwoBits = 0x40000000u;
    return std::bit_cast<float>((seed >> 9) | kTwoBits) - 3.0f;
}

}  // namespace

void Oscillator::init(uint32_t seed) {
    phase = 0;
    noiseLow = 0.0f;
    noiseBand = 0.0f;
    noiseSeed = seed;
    memo = {};
}

void Oscillator::setParams(const float* p, const RateConstants& rc) {
    // The pitch depends on the note as well.
    const float inputs[kParamCount + 1] = {p[0], p[1], p[2], p[3], p[4], p[5], noteValue};
    if (memo.same(inputs)) return;
    mode = dsp::roundToInt(p[0]);
    // A switched-off oscillator renders nothing and keeps its phase: the rest
    // is converted when it comes on, which changes its parameters.
    if (!sounds()) return;
    ring = dsp::roundToInt(p[1]);
    pitchOffset = (p[2] - 64.0f) + (p[3] - 64.0f) * (1.0f / 128.0f);
    setPitch(rc);
    level = p[5] * (1.0f / 128.0f);
    const float w = p[4] * (1.0f / 128.0f);
    // Color 128 gives 2^31, which converts to 0x80000000 and doubles to 0:
    // the same threshold as color 0.
    colorThreshold = 2u * uint32_t(dsp::roundToInt32(w * kPhaseScale));
    noiseDamping = 1.0f - std::sqrt(w);
}

void Oscillator::setPitch(const RateConstants& rc) {
    if (!sounds()) return;
    // Only the noise filter reads its cutoff; a change of mode changes the
    // parameters, so the cutoff is there when the noise comes on.
    if ((mode & kModeBits) == Noise) noiseCutoff = dsp::tenOctaves(pitchOffset + 64.0f) * rc.rateRatio;
    // Above 2^31 (note values beyond about 148.77) the conversion saturates at
    // 0x80000000: half the sample rate.
    increment = uint32_t(dsp::roundToInt32(
        dsp::pow2((noteValue + pitchOffset - 60.0f) * (1.0f / 12.0f)) * rc.phaseStep60));
}

bool Oscillator::sounds() const {
    const int32_t m = mode & kModeBits;
    return m != Off && m <= Fm;
}

void Oscillator::render(float* buffer, int n) {
    if (!sounds()) return;
    const int32_t m = mode & kModeBits;

    const bool ringMode = (ring & 1) != 0;
    const float d = dsp::phaseFraction(increment);
    const float w = dsp::phaseFraction(colorThreshold);
    switch (m) {
    case Saw: (cpu::hasAvx2() ? avx2::renderSaw : sse2::renderSaw)(*this, d, w, ringMode, buffer, n); break;
    case Pulse: (cpu::hasAvx2() ? avx2::renderPulse : sse2::renderPulse)(*this, d, w, ringMode, buffer, n); break;
    case Sine: (cpu::hasAvx2() ? avx2::renderSine : sse2::renderSine)(*this, ringMode, buffer, n); break;
    case Noise: ringMode ? renderNoise<true>(buffer, n) : renderNoise<false>(buffer, n); break;
    default: ringMode ? renderFm<true>(buffer, n) : renderFm<false>(buffer, n); break;
    }
    phase += uint32_t(n) * increment;
}

// The filter carries its state from sample to sample: one at a time. The
// phase advances but is not used.
template <bool Ring>
void Oscillator::renderNoise(float* buffer, int n) {
    uint32_t seed = noiseSeed;
    float low = noiseLow;
    float band = noiseBand;
    const float f = noiseCutoff;
    const float q = noiseDamping;
    const float lv = level;
    for (int i = 0; i < n; ++i) {
        seed = dsp::nextRandom(seed);
        const float r = whiteFromSeed(seed);
        low += f * band;
        const float h = r - q * band - low;
        band += f * h;
        const float v = lv * (q * (h + low) + band);
        if constexpr (Ring) buffer[i] *= v;
        else buffer[i] += v;
    }
    noiseSeed = seed;
    noiseLow = low;
    noiseBand = band;
}

// The earlier oscillators' sum shifts the phase by twice its value in cycles;
// the result replaces the buffer (or rings with it).
template <bool Ring>
void Oscillator::renderFm(float* buffer, int n) const {
    const float lv = level;
    forEachLanes<Lanes, LaneBits>(buffer, n, phase, increment, [=](LaneBits phases, Lanes b) {
        const Lanes v = lv * sine::ofAngles(sine::kTwoPi * (phaseFractions<Lanes>(phases) + 2.0f * b));
        if constexpr (Ring) return b * v;
        else return v;
    });
}
