#include "synth/voice/Oscillator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "synth/CpuFeatures.h"
#include "synth/Dsp.h"
#include "synth/voice/LaneTranspose.h"
#include "synth/voice/OscillatorKernels.h"
#include "synth/voice/OscillatorLanes.h"

namespace {

constexpr float kPhaseScale = 2147483648.0f;  // 2^31: a color of 1 is half of 2^32, doubled
// The float nearest 1/12, worked out here once: under -frounding-math the
// compiler leaves an inexact quotient in the code, a division on every call.
constexpr float kOctavesPerSemitone = 1.0f / 12.0f;

// Four samples at a time (OscillatorLanes.h); the triangle/saw, the pulse,
// the sine and the FM have their own kernels (OscillatorKernels.h).
using Lanes = float __attribute__((vector_size(16)));
using LaneBits = uint32_t __attribute__((vector_size(16)));
constexpr int kLanes = 4;
using oscillator_lanes::combine;
using oscillator_lanes::phaseFractions;

// The white values in [-1, 1) from the top bits of seeds: floats in [2, 4)
// built from bits, minus 3.
inline Lanes whitesFromSeeds(LaneBits seeds) {
    constexpr uint32_t kTwoBits = 0x40000000u;
    return reinterpret_cast<Lanes>((seeds >> 9) | kTwoBits) - 3.0f;
}

// Noise oscillators made in one pass: eight groups of four, so that eight
// independent chains overlap.
constexpr int kMaxNoiseGroups = 8;
constexpr int kMaxNoiseLanes = kLanes * kMaxNoiseGroups;

// Four noise oscillators side by side: generator, filter memory and
// coefficients.
struct NoiseGroup {
    LaneBits seed;
    Lanes low, band, f, q, lv;

    // One sample of every lane: a white value into a state-variable filter
    // (the low state updated first, the high part from it and the old band
    // state, the band state last), the output a blend of its parts.
    Lanes step() {
        seed = dsp::nextRandom(seed);
        const Lanes r = whitesFromSeeds(seed);
        low += f * band;
        const Lanes h = r - q * band - low;
        band += f * h;
        return lv * (q * (h + low) + band);
    }
};

// G groups over n samples, every group's sample before the next sample, so
// that their chains overlap; a count known here keeps them in registers.
// Whole blocks of four samples are stored as vectors; a lane without an
// output (null) stores nowhere.
template <int G>
void runNoise(NoiseGroup* group, float* const* out, int n) {
    NoiseGroup g[G];
    for (int k = 0; k < G; ++k) g[k] = group[k];
    float discard[kLanes];
    int i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        Lanes v[G][kLanes];
        for (int j = 0; j < kLanes; ++j)
            for (int k = 0; k < G; ++k) v[k][j] = g[k].step();
        for (int k = 0; k < G; ++k) {
            transposeFour(v[k]);
            for (int l = 0; l < kLanes; ++l) {
                float* to = out[k * kLanes + l];
                std::memcpy(to ? to + i : discard, &v[k][l], sizeof v[k][l]);
            }
        }
    }
    for (; i < n; ++i) {
        for (int k = 0; k < G; ++k) {
            const Lanes v = g[k].step();
            for (int l = 0; l < kLanes; ++l)
                if (float* to = out[k * kLanes + l]) to[i] = v[l];
        }
    }
    for (int k = 0; k < G; ++k) group[k] = g[k];
}
// Samples of noise made at a time when an oscillator renders alone.
constexpr int kNoiseChunk = 128;

}  // namespace

void Oscillator::init(uint32_t seed) {
    phase = 0;
    noiseLow = 0.0f;
    noiseBand = 0.0f;
    noiseSeed = seed;
    memo = {};
}

void Oscillator::setParams(const float* p, const RateConstants& rc) {
    // The pitch depends on the note as well. The parameters are compared
    // where they lie and the note apart: a copy of both would be written as
    // single floats and read back wider, a load the stores cannot forward.
    const uint32_t note = std::bit_cast<uint32_t>(noteValue);
    const bool sameNote = note == memoNote;
    memoNote = note;
    if (memo.same(p) && sameNote) return;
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
    if (makesNoise()) noiseCutoff = dsp::tenOctaves(pitchOffset + 64.0f) * rc.rateRatio;
    // Above 2^31 (note values beyond about 148.77) the conversion saturates at
    // 0x80000000: half the sample rate.
    increment = uint32_t(dsp::roundToInt32(
        dsp::pow2((noteValue + pitchOffset - 60.0f) * kOctavesPerSemitone) * rc.phaseStep60));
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
    case Noise: {
        float values[kNoiseChunk];
        Oscillator* self = this;
        float* out = values;
        for (int from = 0; from < n; from += kNoiseChunk) {
            const int count = std::min(kNoiseChunk, n - from);
            renderNoiseLanes(&self, &out, 1, count);
            ringMode ? combineValues<true>(values, buffer + from, count)
                     : combineValues<false>(values, buffer + from, count);
        }
        break;
    }
    default: (cpu::hasAvx2() ? avx2::renderFm : sse2::renderFm)(*this, ringMode, buffer, n); break;
    }
    phase += uint32_t(n) * increment;
}

// The filter carries its state from sample to sample, so each oscillator
// has a lane of its own. Unused lanes of the last group make noise from a
// zero seed with zero coefficients, and it is not stored.
void Oscillator::renderNoiseLanes(Oscillator* const* oscs, float* const* values, int count, int n) {
    for (int base = 0; base < count; base += kMaxNoiseLanes) {
        const int lanes = std::min(kMaxNoiseLanes, count - base);
        const int groups = (lanes + kLanes - 1) / kLanes;
        NoiseGroup group[kMaxNoiseGroups];
        float* out[kMaxNoiseLanes];
        for (int k = 0; k < groups * kLanes; ++k) {
            const Oscillator* o = k < lanes ? oscs[base + k] : nullptr;
            NoiseGroup& g = group[k / kLanes];
            const int l = k % kLanes;
            g.seed[l] = o ? o->noiseSeed : 0u;
            g.low[l] = o ? o->noiseLow : 0.0f;
            g.band[l] = o ? o->noiseBand : 0.0f;
            g.f[l] = o ? o->noiseCutoff : 0.0f;
            g.q[l] = o ? o->noiseDamping : 0.0f;
            g.lv[l] = o ? o->level : 0.0f;
            out[k] = o ? values[base + k] : nullptr;
        }
        switch (groups) {
        case 1: runNoise<1>(group, out, n); break;
        case 2: runNoise<2>(group, out, n); break;
        case 3: runNoise<3>(group, out, n); break;
        case 4: runNoise<4>(group, out, n); break;
        case 5: runNoise<5>(group, out, n); break;
        case 6: runNoise<6>(group, out, n); break;
        case 7: runNoise<7>(group, out, n); break;
        default: runNoise<8>(group, out, n); break;
        }
        for (int k = 0; k < lanes; ++k) {
            Oscillator& o = *oscs[base + k];
            const NoiseGroup& g = group[k / kLanes];
            o.noiseSeed = g.seed[k % kLanes];
            o.noiseLow = g.low[k % kLanes];
            o.noiseBand = g.band[k % kLanes];
        }
    }
}

void Oscillator::combineNoise(const float* values, float* buffer, int n) {
    if (ring & 1) combineValues<true>(values, buffer, n);
    else combineValues<false>(values, buffer, n);
    phase += uint32_t(n) * increment;
}

// The phase advances with the noise but is not used.
template <bool Ring>
void Oscillator::combineValues(const float* values, float* buffer, int n) const {
    int i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        Lanes b, v;
        std::memcpy(&b, buffer + i, sizeof b);
        std::memcpy(&v, values + i, sizeof v);
        const Lanes result = combine<Ring>(b, v);
        std::memcpy(buffer + i, &result, sizeof result);
    }
    for (; i < n; ++i) {
        if constexpr (Ring) buffer[i] *= values[i];
        else buffer[i] += values[i];
    }
}
