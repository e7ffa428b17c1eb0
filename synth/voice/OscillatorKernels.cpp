#include "synth/voice/OscillatorKernels.h"

#include <cstdint>

#include "synth/CpuFeatures.h"
#include "synth/voice/OscillatorLanes.h"
#include "synth/voice/Sine.h"

namespace TUNEPACK_KERNELS {

namespace {

using namespace oscillator_lanes;

constexpr int kLanes = cpu::kVectorFloats;
using Lanes = float __attribute__((vector_size(4 * kLanes)));
using LaneBits = uint32_t __attribute__((vector_size(4 * kLanes)));
using LaneMask = MaskOf<Lanes>;

// The saw's samples over steps that cover a stretch (d > 0): the integral
// over a whole cycle is 0, so a wrapped stretch takes the integral at start +
// 1 unchanged. Exact: the widths of both segments are powers of two
// (triangleIntegral).
template <bool Ring, bool Exact>
void sawStretches(const Oscillator& o, float d, float w, float* buffer, int n) {
    const float invD = 1.0f / d;
    const float fall = 1.0f - w;  // exact, and above 0: w <= 1 - 2^-23
    const float rw = 1.0f / w, rfall = 1.0f / fall;
    const float lv = o.level;
    forEachLanes<Lanes, LaneBits>(buffer, n, o.phase, o.increment, [=](LaneBits phases, Lanes values) {
        const Stretch<Lanes> s = stretchOf<Lanes>(phases, d);
        const Lanes span = triangleIntegral<Exact>(s.x, w, fall, rw, rfall) -
                           triangleIntegral<Exact>(s.start, w, fall, rw, rfall);
        return combine<Ring>(values, lv * span * invD);
    });
}

// Each sample is the mean of the ideal wave over the phase stretch it covers,
// from the previous phase (x - d) to the current one (x): the difference of
// the closed-form integral at both ends, over d.
template <bool Ring>
void saw(const Oscillator& o, float d, float w, float* buffer, int n) {
    if (d == 0.0f) {
        // A step below 2^-23 cycle covers no stretch: the point value.
        const float fall = 1.0f - w;
        const float lv = o.level;
        forEachLanes<Lanes, LaneBits>(buffer, n, o.phase, o.increment, [=](LaneBits phases, Lanes values) {
            const Lanes x = phaseFractions<Lanes>(phases);
            const Lanes v = lv * choose(x < w, -1.0f + 2.0f * x / w, 1.0f - 2.0f * (x - w) / fall);
            return combine<Ring>(values, v);
        });
        return;
    }
    // The symmetric triangle, and the falling saw of w = 0.
    if (w == 0.5f || w == 0.0f) sawStretches<Ring, true>(o, d, w, buffer, n);
    else sawStretches<Ring, false>(o, d, w, buffer, n);
}

template <bool Ring>
void pulse(const Oscillator& o, float d, float w, float* buffer, int n) {
    const float invD = d > 0.0f ? 1.0f / d : 0.0f;
    const float cycleIntegral = 2.0f * w - 1.0f;
    const float lv = o.level;
    auto bits = [](Lanes v) { return reinterpret_cast<LaneMask>(v); };
    forEachLanes<Lanes, LaneBits>(buffer, n, o.phase, o.increment, [=](LaneBits phases, Lanes values) {
        const Stretch<Lanes> s = stretchOf<Lanes>(phases, d);
        // Exact differences, so never -0: negative where an end lies below
        // the edge at w.
        const Lanes current = s.x - w;
        const Lanes previous = s.start - w;
        // The stretch lies on one side of both edges where it did not wrap
        // and its ends lie on the same side (always so for a step too small
        // to cover any stretch): there the sign of crossing is clear, and the
        // sample is the level itself.
        const Lanes crossing = reinterpret_cast<Lanes>(bits(s.back) | (bits(current) ^ bits(previous)));
        const Lanes flat = chooseBySign(current, splat<Lanes>(lv), splat<Lanes>(-lv));
        Lanes edge;
        if (w == 0.0f) {
            // No high part at all: the wrap crosses no edge.
            edge = splat<Lanes>(-lv);
        } else {
            const Lanes before = pulseIntegral(s.start, previous, w);
            const Lanes beforeWrapped = chooseBySign(s.back, before - cycleIntegral, before);
            edge = lv * (pulseIntegral(s.x, current, w) - beforeWrapped) * invD;
        }
        return combine<Ring>(values, chooseBySign(crossing, edge, flat));
    });
}

// The level scales the folded argument before the polynomial's even factor:
// (level x s) x (1 + s^2 x (...)).
template <bool Ring>
void sineWave(const Oscillator& o, float* buffer, int n) {
    const float lv = o.level;
    forEachLanes<Lanes, LaneBits>(buffer, n, o.phase, o.increment, [=](LaneBits phases, Lanes values) {
        const Lanes s = sine::argumentFromPhases<Lanes>(phases);
        return combine<Ring>(values, lv * s * sine::evenFactor(s));
    });
}

// The earlier oscillators' sum shifts the phase by twice its value in cycles;
// the result replaces the buffer (or rings with it).
template <bool Ring>
void fm(const Oscillator& o, float* buffer, int n) {
    const float lv = o.level;
    forEachLanes<Lanes, LaneBits>(buffer, n, o.phase, o.increment, [=](LaneBits phases, Lanes b) {
        const Lanes v = lv * sine::ofAngles(sine::kTwoPi * (phaseFractions<Lanes>(phases) + 2.0f * b));
        if constexpr (Ring) return b * v;
        else return v;
    });
}

}  // namespace

void renderSaw(const Oscillator& o, float d, float w, bool ring, float* buffer, int n) {
    ring ? saw<true>(o, d, w, buffer, n) : saw<false>(o, d, w, buffer, n);
}

void renderPulse(const Oscillator& o, float d, float w, bool ring, float* buffer, int n) {
    ring ? pulse<true>(o, d, w, buffer, n) : pulse<false>(o, d, w, buffer, n);
}

void renderSine(const Oscillator& o, bool ring, float* buffer, int n) {
    ring ? sineWave<true>(o, buffer, n) : sineWave<false>(o, buffer, n);
}

void renderFm(const Oscillator& o, bool ring, float* buffer, int n) {
    ring ? fm<true>(o, buffer, n) : fm<false>(o, buffer, n);
}

}  // namespace TUNEPACK_KERNELS
