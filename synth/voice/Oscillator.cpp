#include "synth/voice/Oscillator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "synth/Dsp.h"
#include "synth/voice/Sine.h"

namespace {

constexpr int32_t kModeBits = 7;
constexpr float kPhaseScale = 2147483648.0f;  // 2^31: a color of 1 is half of 2^32, doubled


// Four samples at a time: lanes of floats, of 32-bit masks and of phases,
// plain IEEE single-precision operations per lane. Branches become selects
// on bit patterns, so every lane gives what the one-sample formula gives.
using Lanes = float __attribute__((vector_size(16)));
using LaneBits = uint32_t __attribute__((vector_size(16)));
using LaneMask = int32_t __attribute__((vector_size(16)));
constexpr int kLanes = 4;

inline Lanes splat(float x) { return Lanes{x, x, x, x}; }

inline Lanes choose(LaneMask mask, Lanes a, Lanes b) {
    const LaneMask r = (mask & reinterpret_cast<LaneMask>(a)) | (~mask & reinterpret_cast<LaneMask>(b));
    return reinterpret_cast<Lanes>(r);
}

// The phases of four consecutive samples as floats in [0, 1), as phaseFraction.
inline Lanes phaseFractions(LaneBits phases) {
    constexpr uint32_t kOneBits = 0x3F800000u;
    return reinterpret_cast<Lanes>((phases >> 9) | kOneBits) - 1.0f;
}

// The stretch each sample covers: its start (x - d, wrapped into [0, 1)) and
// whether it wrapped.
struct Stretch {
    Lanes x, start;
    LaneMask wrapped;
};
inline Stretch stretchOf(LaneBits phases, float d) {
    Stretch s;
    s.x = phaseFractions(phases);
    const Lanes start = s.x - d;  // exact: both are multiples of 2^-23
    s.wrapped = start < 0.0f;
    s.start = choose(s.wrapped, start + 1.0f, start);
    return s;
}

// Integral from 0 of the triangle/saw that rises from -1 to +1 over [0, w)
// and falls back over [w, 1). Each lane divides only by the width of the
// segment that its u lies in (one division for both segments, its operands
// chosen first), so w = 0 (no rising segment) stays finite. u < w holds
// only where w > 0.
inline Lanes triangleIntegral(Lanes u, float w, float fall) {
    const LaneMask rising = u < w;
    const Lanes t = u - w;
    const Lanes distance = choose(rising, u, t);
    const Lanes quotient = distance * distance / choose(rising, splat(w), splat(fall));
    return choose(rising, -u + quotient, t - quotient);
}

// Integral from 0 of the pulse that is +1 over [0, w) and -1 over [w, 1).
inline Lanes pulseIntegral(Lanes u, float w) { return choose(u < w, u, 2.0f * w - u); }

// Ring mode multiplies the buffer by the wave; otherwise the wave is added.
template <bool Ring>
inline Lanes combine(Lanes buffer, Lanes v) {
    if constexpr (Ring) return buffer * v;
    else return buffer + v;
}

// Runs kernel over n samples of the buffer four at a time from phase start
// on: kernel(phases, values) gives the new values of four samples from their
// phases and their old values. A last group of fewer than four samples reads
// zeros beyond n and writes nothing there.
template <class Kernel>
inline void forEachFour(float* buffer, int n, uint32_t start, uint32_t increment, Kernel kernel) {
    const uint32_t step = uint32_t(kLanes) * increment;
    LaneBits phases = start + LaneBits{0, 1, 2, 3} * increment;
    int i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        Lanes values;
        std::memcpy(&values, buffer + i, sizeof values);
        const Lanes result = kernel(phases, values);
        std::memcpy(buffer + i, &result, sizeof result);
        phases += step;
    }
    if (i < n) {
        const size_t tail = size_t(n - i) * sizeof(float);
        Lanes values = {};
        std::memcpy(&values, buffer + i, tail);
        const Lanes result = kernel(phases, values);
        std::memcpy(buffer + i, &result, tail);
    }
}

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
    switch (m) {
    case Saw: ringMode ? renderSaw<true>(buffer, n) : renderSaw<false>(buffer, n); break;
    case Pulse: ringMode ? renderPulse<true>(buffer, n) : renderPulse<false>(buffer, n); break;
    case Sine: ringMode ? renderSine<true>(buffer, n) : renderSine<false>(buffer, n); break;
    case Noise: ringMode ? renderNoise<true>(buffer, n) : renderNoise<false>(buffer, n); break;
    default: ringMode ? renderFm<true>(buffer, n) : renderFm<false>(buffer, n); break;
    }
    phase += uint32_t(n) * increment;
}

// Each sample is the mean of the ideal wave over the phase stretch it covers,
// from the previous phase (x - d) to the current one (x): the difference of
// the closed-form integral at both ends, over d.
template <bool Ring>
void Oscillator::renderSaw(float* buffer, int n) const {
    const float d = dsp::phaseFraction(increment);
    const float w = dsp::phaseFraction(colorThreshold);
    const float invD = d > 0.0f ? 1.0f / d : 0.0f;
    const float fall = 1.0f - w;  // exact, and above 0: w <= 1 - 2^-23
    const float lv = level;
    if (d == 0.0f) {
        // A step below 2^-23 cycle covers no stretch: the point value.
        forEachFour(buffer, n, phase, increment, [=](LaneBits phases, Lanes values) {
            const Lanes x = phaseFractions(phases);
            const Lanes v = lv * choose(x < w, -1.0f + 2.0f * x / w, 1.0f - 2.0f * (x - w) / fall);
            return combine<Ring>(values, v);
        });
        return;
    }
    forEachFour(buffer, n, phase, increment, [=](LaneBits phases, Lanes values) {
        // The integral over a whole cycle is 0, so a wrapped stretch takes the
        // integral at start + 1 unchanged.
        const Stretch s = stretchOf(phases, d);
        const Lanes span = triangleIntegral(s.x, w, fall) - triangleIntegral(s.start, w, fall);
        return combine<Ring>(values, lv * span * invD);
    });
}

template <bool Ring>
void Oscillator::renderPulse(float* buffer, int n) const {
    const float d = dsp::phaseFraction(increment);
    const float w = dsp::phaseFraction(colorThreshold);
    const float invD = d > 0.0f ? 1.0f / d : 0.0f;
    const float cycleIntegral = 2.0f * w - 1.0f;
    const float lv = level;
    forEachFour(buffer, n, phase, increment, [=](LaneBits phases, Lanes values) {
        const Stretch s = stretchOf(phases, d);
        const LaneMask currentBelow = s.x < w;
        const LaneMask previousBelow = s.start < w;
        // The stretch lies on one side of both edges (always so for a step
        // too small to cover any stretch): the level itself.
        const LaneMask oneSide = ~s.wrapped & ~(currentBelow ^ previousBelow);
        const Lanes flat = choose(currentBelow, splat(lv), splat(-lv));
        Lanes edge;
        if (w == 0.0f) {
            // No high part at all: the wrap crosses no edge.
            edge = splat(-lv);
        } else {
            const Lanes before = pulseIntegral(s.start, w);
            const Lanes beforeWrapped = choose(s.wrapped, before - cycleIntegral, before);
            edge = lv * (pulseIntegral(s.x, w) - beforeWrapped) * invD;
        }
        return combine<Ring>(values, choose(oneSide, flat, edge));
    });
}

// The level scales the folded argument before the polynomial's even factor:
// (level x s) x (1 + s^2 x (...)).
template <bool Ring>
void Oscillator::renderSine(float* buffer, int n) const {
    const float lv = level;
    forEachFour(buffer, n, phase, increment, [=](LaneBits phases, Lanes values) {
        const Lanes s = sine::argumentFromPhases<Lanes>(phases);
        return combine<Ring>(values, lv * s * sine::evenFactor(s));
    });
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
    forEachFour(buffer, n, phase, increment, [=](LaneBits phases, Lanes b) {
        const Lanes v = lv * sine::ofAngles(sine::kTwoPi * (phaseFractions(phases) + 2.0f * b));
        if constexpr (Ring) return b * v;
        else return v;
    });
}
