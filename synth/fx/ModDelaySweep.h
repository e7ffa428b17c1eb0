// The modulated delay's per-sample step and its four-sample block with the
// record's fields in locals, for ModDelay.cpp and both builds of its kernels.
// Internal linkage throughout (an anonymous namespace): the AVX2 build's copy
// may be no one the baseline build links to.
#pragma once

#include <bit>
#include <cstdint>
#include <emmintrin.h>

#include "synth/Dsp.h"
#include "synth/fx/ModDelay.h"

namespace {

constexpr uint32_t kModDelayOneBits = 0x3F800000u;  // exponent of 1.0f
constexpr int kModDelayBlock = 4;  // samples of block

struct Tap {
    uint32_t delay;     // whole samples
    float oneMinusF;    // weight of the later neighbour
};

// The whole delay and the interpolation weight for one side. The fraction's
// 23 bits become the mantissa of 1 + f, so 2 - (1 + f) is 1 - f exactly.
Tap tap(uint32_t phi, int32_t base, int32_t depth) {
    const uint64_t m = uint64_t(dsp::triangle(phi)) * uint64_t(uint32_t(depth));
    const uint32_t fractionBits = uint32_t(m) >> 9;
    const float onePlusF = std::bit_cast<float>(fractionBits | kModDelayOneBits);
    return {uint32_t(base) + uint32_t(m >> 32), 2.0f - onePlusF};
}
// The per-sample step with the record's fields in locals, where the stores
// into the lines cannot reach them: one sample through both sides, then the
// phase and the write position advance.
struct Sweep {
    float* left;
    float* right;
    uint32_t lineMask;
    uint32_t w;
    uint32_t phase;
    uint32_t increment;
    uint32_t rightPhaseOffset;
    int32_t baseLeft, baseRight, depth;
    float feedback, wet;

    explicit Sweep(const ModDelay& d)
        : left(d.bufferLeft), right(d.bufferRight), lineMask(uint32_t(d.mask)), w(uint32_t(d.writePos)),
          phase(d.phase), increment(d.increment), rightPhaseOffset(d.rightPhaseOffset), baseLeft(d.baseLeft),
          baseRight(d.baseRight), depth(d.depth), feedback(d.feedback), wet(d.wet) {}

    void store(ModDelay& d) const {
        d.phase = phase;
        d.writePos = int32_t(w);
    }

    void step(float inL, float inR, float dryGain, float& outL, float& outR) {
        // The right side reads one sample further back than the left for the
        // same whole delay, so with the LFO stopped it is late by exactly
        // baseRight and the left side by baseLeft - 1.
        const Tap r = tap(phase + rightPhaseOffset, baseRight, depth);
        const uint32_t ra = (w - r.delay - 1u) & lineMask;
        const uint32_t rb = (ra + 1u) & lineMask;
        const float dR = right[ra] + r.oneMinusF * (right[rb] - right[ra]);
        right[w] = inR + dR * feedback;
        outR = inR * dryGain + dR * wet;

        const Tap l = tap(phase, baseLeft, depth);
        const uint32_t la = (w - l.delay) & lineMask;
        const uint32_t lb = (la + 1u) & lineMask;
        const float dL = left[la] + l.oneMinusF * (left[lb] - left[la]);
        left[w] = inL + dL * feedback;
        outL = inL * dryGain + dL * wet;

        phase += increment;
        w = (w + 1u) & lineMask;
    }

    // Whether blocks of length samples can go at once for the whole frame:
    // every tap reads more than length samples back, where no sample of the
    // block writes, and no further back than the line holds, so that reading the
    // block's taps before writing its samples reads what the steps would.
    bool blocksFit(int length) const {
        const int64_t shortest = baseLeft < baseRight ? baseLeft : baseRight;
        const int64_t longest = int64_t(baseLeft < baseRight ? baseRight : baseLeft) + depth;
        return shortest > length && longest + 1 < int64_t(lineMask);
    }

    // Four samples of one side, each lane doing what step does for its
    // sample in the same order, from a write position that is a multiple of
    // four (so no write wraps): taps in lanes, the line read at each lane's
    // positions, then written four at once. lateBy is the right side's one
    // sample further back.
    __m128 side(float* line, uint32_t lfoPhase, int32_t base, uint32_t lateBy, __m128 in, __m128 dryGain,
                __m128 wetGain, __m128 feedbackGain, const __m128i steps) const {
        const __m128i phi = _mm_add_epi32(_mm_set1_epi32(int32_t(lfoPhase)), steps);
        const __m128i doubled = _mm_slli_epi32(phi, 1);
        const __m128i tri = _mm_xor_si128(doubled, _mm_srai_epi32(phi, 31));
        const __m128i scale = _mm_set1_epi32(depth);
        // The 64-bit products of lanes 0 and 2, then of lanes 1 and 3.
        const __m128i even = _mm_mul_epu32(tri, scale);
        const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(tri, 32), scale);
        const __m128i lowBits = _mm_shuffle_epi32(
            _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(even), _mm_castsi128_ps(odd), _MM_SHUFFLE(2, 0, 2, 0))),
            _MM_SHUFFLE(3, 1, 2, 0));
        const __m128i highBits = _mm_shuffle_epi32(
            _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(even), _mm_castsi128_ps(odd), _MM_SHUFFLE(3, 1, 3, 1))),
            _MM_SHUFFLE(3, 1, 2, 0));
        const __m128 onePlusF =
            _mm_castsi128_ps(_mm_or_si128(_mm_srli_epi32(lowBits, 9), _mm_set1_epi32(int32_t(kModDelayOneBits))));
        const __m128 oneMinusF = _mm_sub_ps(_mm_set1_ps(2.0f), onePlusF);
        const __m128i delay = _mm_add_epi32(_mm_set1_epi32(base), highBits);
        const __m128i writes = _mm_add_epi32(_mm_set1_epi32(int32_t(w)), _mm_set_epi32(3, 2, 1, 0));
        const __m128i mask = _mm_set1_epi32(int32_t(lineMask));
        const __m128i back = _mm_add_epi32(delay, _mm_set1_epi32(int32_t(lateBy)));
        const __m128i first = _mm_and_si128(_mm_sub_epi32(writes, back), mask);
        alignas(16) uint32_t at[kModDelayBlock];
        _mm_store_si128(reinterpret_cast<__m128i*>(at), first);
        __m128 near, far;
        // With the same whole delay in every lane (the LFO stopped or slow)
        // and no wrap, the neighbours lie side by side in the line.
        const __m128i together = _mm_add_epi32(_mm_set1_epi32(int32_t(at[0])), _mm_setr_epi32(0, 1, 2, 3));
        if (at[0] + uint32_t(kModDelayBlock) <= lineMask && _mm_movemask_epi8(_mm_cmpeq_epi32(first, together)) == 0xFFFF) {
            near = _mm_loadu_ps(line + at[0]);
            far = _mm_loadu_ps(line + at[0] + 1);
        } else {
            alignas(16) float a[kModDelayBlock], b[kModDelayBlock];
            for (int j = 0; j < kModDelayBlock; ++j) {
                a[j] = line[at[j]];
                b[j] = line[(at[j] + 1u) & lineMask];
            }
            near = _mm_load_ps(a);
            far = _mm_load_ps(b);
        }
        const __m128 d = _mm_add_ps(near, _mm_mul_ps(oneMinusF, _mm_sub_ps(far, near)));
        _mm_storeu_ps(line + w, _mm_add_ps(in, _mm_mul_ps(d, feedbackGain)));
        return _mm_add_ps(_mm_mul_ps(in, dryGain), _mm_mul_ps(d, wetGain));
    }

    void block(__m128 inL, __m128 inR, float dryGain, __m128& outL, __m128& outR) {
        const __m128i offsets =
            _mm_setr_epi32(0, int32_t(increment), int32_t(2u * increment), int32_t(3u * increment));
        const __m128 dryLanes = _mm_set1_ps(dryGain), wetLanes = _mm_set1_ps(wet),
                     feedbackLanes = _mm_set1_ps(feedback);
        outR = side(right, phase + rightPhaseOffset, baseRight, 1u, inR, dryLanes, wetLanes, feedbackLanes, offsets);
        outL = side(left, phase, baseLeft, 0u, inL, dryLanes, wetLanes, feedbackLanes, offsets);
        phase += uint32_t(kModDelayBlock) * increment;
        w = (w + uint32_t(kModDelayBlock)) & lineMask;
    }
};
}  // namespace
