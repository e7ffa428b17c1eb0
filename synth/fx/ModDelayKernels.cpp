#include "synth/fx/ModDelayKernels.h"

#include <immintrin.h>

#include <bit>
#include <cstdint>

#include "synth/CpuFeatures.h"
#include "synth/Dsp.h"

namespace TUNEPACK_KERNELS {

namespace {

constexpr uint32_t kModDelayOneBits = 0x3F800000u;  // exponent of 1.0f
constexpr int kModDelayBlock = 4;  // samples of a block in the baseline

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

// The frames from i on, a block of Block samples at a time while whole
// blocks remain; returns where it stopped.
template <int Block, class Run>
[[gnu::always_inline]] inline int inBlocks(Sweep& sweep, float* buffer, int i, int n, float dryGain, Run run) {
    for (; i < n && sweep.w % Block != 0; ++i) {
        const float inL = buffer[2 * i], inR = buffer[2 * i + 1];
        sweep.step(inL, inR, dryGain, buffer[2 * i], buffer[2 * i + 1]);
    }
    for (; i + Block <= n; i += Block) run(buffer + 2 * i);
    return i;
}

#if TUNEPACK_AVX2_COPY
constexpr int kWideBlock = 8;

// Eight samples of one side, as Sweep::side does four: taps in lanes, the
// line read at each lane's positions, then written eight at once.
[[gnu::always_inline]] inline __m256 wideSide(const Sweep& s, float* line, uint32_t lfoPhase, int32_t base,
                                              uint32_t lateBy, __m256 in, __m256 dryGain, __m256 wetGain,
                                              __m256 feedbackGain, __m256i steps) {
    const __m256i phi = _mm256_add_epi32(_mm256_set1_epi32(int32_t(lfoPhase)), steps);
    const __m256i tri = _mm256_xor_si256(_mm256_slli_epi32(phi, 1), _mm256_srai_epi32(phi, 31));
    const __m256i scale = _mm256_set1_epi32(s.depth);
    // The 64-bit products of the even lanes, then of the odd lanes; the low
    // and the high 32 bits of each lane's product put back in its lane.
    const __m256i even = _mm256_mul_epu32(tri, scale);
    const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(tri, 32), scale);
    constexpr int kOddLanes = 0xAA;
    const __m256i lowBits = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), kOddLanes);
    const __m256i highBits = _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, kOddLanes);
    const __m256 onePlusF = _mm256_castsi256_ps(
        _mm256_or_si256(_mm256_srli_epi32(lowBits, 9), _mm256_set1_epi32(int32_t(kModDelayOneBits))));
    const __m256 oneMinusF = _mm256_sub_ps(_mm256_set1_ps(2.0f), onePlusF);
    const __m256i delay = _mm256_add_epi32(_mm256_set1_epi32(base), highBits);
    const __m256i writes = _mm256_add_epi32(_mm256_set1_epi32(int32_t(s.w)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i back = _mm256_add_epi32(delay, _mm256_set1_epi32(int32_t(lateBy)));
    const __m256i first = _mm256_and_si256(_mm256_sub_epi32(writes, back), _mm256_set1_epi32(int32_t(s.lineMask)));
    alignas(32) uint32_t at[kWideBlock];
    _mm256_store_si256(reinterpret_cast<__m256i*>(at), first);
    __m256 near, far;
    const __m256i together = _mm256_add_epi32(_mm256_set1_epi32(int32_t(at[0])), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    if (at[0] + uint32_t(kWideBlock) <= s.lineMask &&
        _mm256_movemask_epi8(_mm256_cmpeq_epi32(first, together)) == -1) {
        near = _mm256_loadu_ps(line + at[0]);
        far = _mm256_loadu_ps(line + at[0] + 1);
    } else {
        const uint32_t m = s.lineMask;
        near = _mm256_setr_ps(line[at[0]], line[at[1]], line[at[2]], line[at[3]], line[at[4]], line[at[5]],
                              line[at[6]], line[at[7]]);
        far = _mm256_setr_ps(line[(at[0] + 1u) & m], line[(at[1] + 1u) & m], line[(at[2] + 1u) & m],
                             line[(at[3] + 1u) & m], line[(at[4] + 1u) & m], line[(at[5] + 1u) & m],
                             line[(at[6] + 1u) & m], line[(at[7] + 1u) & m]);
    }
    const __m256 d = _mm256_add_ps(near, _mm256_mul_ps(oneMinusF, _mm256_sub_ps(far, near)));
    _mm256_storeu_ps(line + s.w, _mm256_add_ps(in, _mm256_mul_ps(d, feedbackGain)));
    return _mm256_add_ps(_mm256_mul_ps(in, dryGain), _mm256_mul_ps(d, wetGain));
}

// Eight samples of both sides: the right side, then the left.
[[gnu::always_inline]] inline void wideSides(Sweep& s, __m256 inL, __m256 inR, float dryGain, __m256& outL,
                                             __m256& outR) {
    const uint32_t inc = s.increment;
    const __m256i offsets = _mm256_setr_epi32(0, int32_t(inc), int32_t(2u * inc), int32_t(3u * inc), int32_t(4u * inc),
                                              int32_t(5u * inc), int32_t(6u * inc), int32_t(7u * inc));
    const __m256 dryLanes = _mm256_set1_ps(dryGain), wetLanes = _mm256_set1_ps(s.wet),
                 feedbackLanes = _mm256_set1_ps(s.feedback);
    outR = wideSide(s, s.right, s.phase + s.rightPhaseOffset, s.baseRight, 1u, inR, dryLanes, wetLanes, feedbackLanes,
                    offsets);
    outL = wideSide(s, s.left, s.phase, s.baseLeft, 0u, inL, dryLanes, wetLanes, feedbackLanes, offsets);
    s.phase += uint32_t(kWideBlock) * inc;
    s.w = (s.w + uint32_t(kWideBlock)) & s.lineMask;
}

// Eight frames' left and right samples into frames 0-3 and 4-7, interleaved.
[[gnu::always_inline]] inline void toFrames(__m256 l, __m256 r, __m256& early, __m256& late) {
    const __m256 low = _mm256_unpacklo_ps(l, r), high = _mm256_unpackhi_ps(l, r);  // frames 0, 1, 4, 5 | 2, 3, 6, 7
    early = _mm256_permute2f128_ps(low, high, 0x20);
    late = _mm256_permute2f128_ps(low, high, 0x31);
}

// Eight interleaved stereo frames in place.
[[gnu::always_inline]] inline void wideBlock(Sweep& s, float* frames, float dryGain) {
    // Frames 0-3 and 4-7 as left and right samples in sample order.
    const __m256 a = _mm256_loadu_ps(frames), b = _mm256_loadu_ps(frames + kWideBlock);
    const __m256 evens = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));  // l0 l1 l4 l5 | l2 l3 l6 l7
    const __m256 odds = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    __m256 outL, outR, early, late;
    wideSides(s, _mm256_permutevar8x32_ps(evens, order), _mm256_permutevar8x32_ps(odds, order), dryGain, outL, outR);
    toFrames(outL, outR, early, late);
    _mm256_storeu_ps(frames, early);
    _mm256_storeu_ps(frames + kWideBlock, late);
}
#endif

}  // namespace

void sweepInsert(ModDelay& d, float* buffer, int n) {
    Sweep sweep(d);
    const float dryGain = d.dry;
    int i = 0;
#if TUNEPACK_AVX2_COPY
    if (sweep.blocksFit(kWideBlock))
        i = inBlocks<kWideBlock>(sweep, buffer, i, n, dryGain, [&](float* frames) { wideBlock(sweep, frames, dryGain); });
    else
#endif
    if (sweep.blocksFit(kModDelayBlock)) {
        i = inBlocks<kModDelayBlock>(sweep, buffer, i, n, dryGain, [&](float* frames) {
            const __m128 early = _mm_loadu_ps(frames), late = _mm_loadu_ps(frames + kModDelayBlock);
            __m128 outL, outR;
            sweep.block(_mm_shuffle_ps(early, late, _MM_SHUFFLE(2, 0, 2, 0)),
                        _mm_shuffle_ps(early, late, _MM_SHUFFLE(3, 1, 3, 1)), dryGain, outL, outR);
            _mm_storeu_ps(frames, _mm_unpacklo_ps(outL, outR));
            _mm_storeu_ps(frames + kModDelayBlock, _mm_unpackhi_ps(outL, outR));
        });
    }
    for (; i < n; ++i) {
        const float inL = buffer[2 * i], inR = buffer[2 * i + 1];
        sweep.step(inL, inR, dryGain, buffer[2 * i], buffer[2 * i + 1]);
    }
    sweep.store(d);
}

namespace {
// What comes after the delay without a cut: nothing.
struct NothingAfter {
    void four(__m128&, __m128&) {}
    void frames(float*, int) {}
};

template <class After>
[[gnu::always_inline]] inline void sendThen(ModDelay& d, const float* bus, float* masterMix, int n, After& after) {
    Sweep sweep(d);
    auto one = [&](int i) {
        float outL;
        float outR;
        sweep.step(bus[i], bus[i], 0.0f, outL, outR);
        masterMix[2 * i] += outL;
        masterMix[2 * i + 1] += outR;
        after.frames(masterMix + 2 * i, 1);
    };
    // Four frames of the mix plus the delay's output, then after them.
    auto addFour = [&](float* frames, __m128 early, __m128 late) {
        early = _mm_add_ps(_mm_loadu_ps(frames), early);
        late = _mm_add_ps(_mm_loadu_ps(frames + kModDelayBlock), late);
        after.four(early, late);
        _mm_storeu_ps(frames, early);
        _mm_storeu_ps(frames + kModDelayBlock, late);
    };
    int i = 0;
#if TUNEPACK_AVX2_COPY
    if (sweep.blocksFit(kWideBlock)) {
        for (; i < n && sweep.w % kWideBlock != 0; ++i) one(i);
        for (; i + kWideBlock <= n; i += kWideBlock) {
            const __m256 in = _mm256_loadu_ps(bus + i);
            __m256 outL, outR, early, late;
            wideSides(sweep, in, in, 0.0f, outL, outR);
            toFrames(outL, outR, early, late);
            float* frames = masterMix + 2 * i;
            addFour(frames, _mm256_castps256_ps128(early), _mm256_extractf128_ps(early, 1));
            addFour(frames + kWideBlock, _mm256_castps256_ps128(late), _mm256_extractf128_ps(late, 1));
        }
    } else
#endif
    if (sweep.blocksFit(kModDelayBlock)) {
        for (; i < n && sweep.w % kModDelayBlock != 0; ++i) one(i);
        for (; i + kModDelayBlock <= n; i += kModDelayBlock) {
            const __m128 in = _mm_loadu_ps(bus + i);
            __m128 outL, outR;
            sweep.block(in, in, 0.0f, outL, outR);
            addFour(masterMix + 2 * i, _mm_unpacklo_ps(outL, outR), _mm_unpackhi_ps(outL, outR));
        }
    }
    for (; i < n; ++i) one(i);
    sweep.store(d);
}
}  // namespace

void sweepSend(ModDelay& d, const float* bus, float* masterMix, int n, MasterCut* cut) {
    if (cut) {
        MasterCut::Lanes lanes(*cut);
        sendThen(d, bus, masterMix, n, lanes);
        lanes.store();
        return;
    }
    NothingAfter nothing;
    sendThen(d, bus, masterMix, n, nothing);
}

}  // namespace TUNEPACK_KERNELS
