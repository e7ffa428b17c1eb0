#include "synth/fx/ModDelayKernels.h"

#include <immintrin.h>

#include "synth/CpuFeatures.h"
#include "synth/fx/ModDelaySweep.h"

namespace TUNEPACK_KERNELS {

namespace {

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
