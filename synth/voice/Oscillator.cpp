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
// Samples rendered into a local buffer at a time, a multiple of kLanes.
constexpr int kChunk = 128;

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
// and falls back over [w, 1). Each branch divides only by the width of the
// segment that u lies in, so w = 0 (no rising segment) stays finite in the
// branch taken (the other's infinity or NaN is not selected).
inline Lanes triangleIntegral(Lanes u, float w, float fall) {
    const Lanes t = u - w;
    return choose(u < w, -u + u * u / w, t - t * t / fall);
}

// Integral from 0 of the pulse that is +1 over [0, w) and -1 over [w, 1).
inline Lanes pulseIntegral(Lanes u, float w) { return choose(u < w, u, 2.0f * w - u); }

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
    noiseCutoff = dsp::tenOctaves(pitchOffset + 64.0f) * rc.rateRatio;
    // Above 2^31 (note values beyond about 148.77) the conversion saturates at
    // 0x80000000: half the sample rate.
    increment = uint32_t(dsp::roundToInt32(
        dsp::pow2((noteValue + pitchOffset - 60.0f) * (1.0f / 12.0f)) * rc.phaseStep60));
}

void Oscillator::render(float* buffer, int n) {
    const int32_t m = mode & kModeBits;
    if (m == Off || m > Fm) return;

    const bool ringMode = (ring & 1) != 0;
    uint32_t ph = phase;
    const uint32_t inc = increment;
    const float lv = level;
    auto combine = [&](int i, float v) {
        if (ringMode) buffer[i] *= v;
        else buffer[i] += v;
    };

    switch (m) {
    case Saw:
    case Pulse: {
        // Each sample is the mean of the ideal wave over the phase stretch it
        // covers, from the previous phase (x - d) to the current one (x): the
        // difference of the closed-form integral at both ends, over d.
        float v[kChunk];
        for (int from = 0; from < n; from += kChunk) {
            const int count = std::min(kChunk, n - from);
            if (m == Saw) renderSaw(ph, v, count);
            else renderPulse(ph, v, count);
            for (int i = 0; i < count; ++i) combine(from + i, v[i]);
            ph += uint32_t(count) * inc;
        }
        break;
    }
    case Sine:
        // The level scales the folded argument before the polynomial's even
        // factor: (level x s) x (1 + s^2 x (...)).
        for (int i = 0; i < n; ++i) {
            const float s = sine::argumentFromPhase(ph);
            combine(i, lv * s * sine::evenFactor(s));
            ph += inc;
        }
        break;
    case Noise: {
        uint32_t seed = noiseSeed;
        float low = noiseLow;
        float band = noiseBand;
        const float f = noiseCutoff;
        const float q = noiseDamping;
        for (int i = 0; i < n; ++i) {
            seed = dsp::nextRandom(seed);
            const float r = whiteFromSeed(seed);
            low += f * band;
            const float h = r - q * band - low;
            band += f * h;
            combine(i, lv * (q * (h + low) + band));
            ph += inc;
        }
        noiseSeed = seed;
        noiseLow = low;
        noiseBand = band;
        break;
    }
    case Fm:
        // The earlier oscillators' sum shifts the phase by twice its value in
        // cycles; the result replaces the buffer (or rings with it).
        for (int i = 0; i < n; ++i) {
            const float b = buffer[i];
            const float v = lv * sine::ofAngle(sine::kTwoPi * (dsp::phaseFraction(ph) + 2.0f * b));
            buffer[i] = ringMode ? b * v : v;
            ph += inc;
        }
        break;
    default:
        break;
    }
    phase = ph;
}

Oscillator::PhaseLanes Oscillator::firstPhases(uint32_t start) const {
    return start + LaneBits{0, 1, 2, 3} * increment;
}

void Oscillator::renderSaw(uint32_t start, float* out, int n) const {
    const float d = dsp::phaseFraction(increment);
    const float w = dsp::phaseFraction(colorThreshold);
    const float invD = d > 0.0f ? 1.0f / d : 0.0f;
    const float fall = 1.0f - w;  // exact, and above 0: w <= 1 - 2^-23
    const float lv = level;
    const uint32_t step = uint32_t(kLanes) * increment;
    LaneBits phases = firstPhases(start);
    for (int i = 0; i < n; i += kLanes) {
        const Stretch s = stretchOf(phases, d);
        Lanes v;
        if (d == 0.0f) {
            // A step below 2^-23 cycle covers no stretch: the point value.
            v = lv * choose(s.x < w, -1.0f + 2.0f * s.x / w, 1.0f - 2.0f * (s.x - w) / fall);
        } else {
            // The integral over a whole cycle is 0, so a wrapped stretch takes
            // the integral at start + 1 unchanged.
            const Lanes span = triangleIntegral(s.x, w, fall) - triangleIntegral(s.start, w, fall);
            v = lv * span * invD;
        }
        std::memcpy(out + i, &v, sizeof v);
        phases += step;
    }
}

void Oscillator::renderPulse(uint32_t start, float* out, int n) const {
    const float d = dsp::phaseFraction(increment);
    const float w = dsp::phaseFraction(colorThreshold);
    const float invD = d > 0.0f ? 1.0f / d : 0.0f;
    const float cycleIntegral = 2.0f * w - 1.0f;
    const float lv = level;
    const uint32_t step = uint32_t(kLanes) * increment;
    LaneBits phases = firstPhases(start);
    for (int i = 0; i < n; i += kLanes) {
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
        const Lanes v = choose(oneSide, flat, edge);
        std::memcpy(out + i, &v, sizeof v);
        phases += step;
    }
}
