#include "synth/voice/FilterLaneKernels.h"

#include <cstdint>

#include "synth/CpuFeatures.h"
#include "synth/voice/LaneLoads.h"
#include "synth/voice/LaneTranspose.h"
#include "synth/voice/Voice.h"

namespace TUNEPACK_KERNELS {

namespace {

// Lanes of floats and of lane masks: SSE2 or AVX2 registers, plain IEEE
// single-precision operations per lane (no contraction into fused
// multiply-adds, -ffp-contract=off).
constexpr int kWidth = cpu::kVectorFloats;
using Lanes = float __attribute__((vector_size(4 * kWidth)));
using LaneMask = int32_t __attribute__((vector_size(4 * kWidth)));
constexpr int32_t kModeBits = 7;

#if !TUNEPACK_AVX2_COPY
LaneMask bitsIf(LaneMask mask, Lanes a) { return mask & reinterpret_cast<LaneMask>(a); }
#endif

inline Lanes load(const float* p) { return loadLanes<Lanes>(p); }
inline void store(float* p, Lanes v) { storeLanes(p, v); }

// Turns kWidth rows (kWidth samples of each filter) into kWidth columns (one
// sample of every filter), and back: the transpose is its own inverse.
[[gnu::always_inline]] inline void transpose(Lanes (&m)[kWidth]) {
#if TUNEPACK_AVX2_COPY
    Lanes t[8], u[8];
#pragma GCC unroll 8
    for (int r = 0; r < 8; r += 2) {
        t[r] = __builtin_shufflevector(m[r], m[r + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[r + 1] = __builtin_shufflevector(m[r], m[r + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
#pragma GCC unroll 8
    for (int r = 0; r < 8; r += 4) {
        u[r] = __builtin_shufflevector(t[r], t[r + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[r + 1] = __builtin_shufflevector(t[r], t[r + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        u[r + 2] = __builtin_shufflevector(t[r + 1], t[r + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        u[r + 3] = __builtin_shufflevector(t[r + 1], t[r + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
#pragma GCC unroll 8
    for (int c = 0; c < 4; ++c) {
        m[c] = __builtin_shufflevector(u[c], u[c + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        m[c + 4] = __builtin_shufflevector(u[c], u[c + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
#else
    transposeFour(m);
#endif
}

// A group of kWidth filters in lanes.
struct Group {
    Lanes f, q, lo, bp;
    LaneMask isLow, isBand, isHigh, isNotch, isAll;

    [[gnu::always_inline]] Lanes step(Lanes x) { return stepWith(x, lo, bp); }
    // One sample of every lane, as in StateVariableFilter::run: two passes on
    // the same input, from and into the state given (low, band).
    [[gnu::always_inline]] Lanes stepWith(Lanes x, Lanes& low, Lanes& band) const {
        Lanes l = low + f * band;
        Lanes h = (x - q * band) - l;
        Lanes b = band + f * h;
        l = l + f * b;
        h = (x - q * b) - l;
        b = b + f * h;
        low = l;
        band = b;
        // Each lane's output by its mode, picked by bit pattern (signed zeros
        // too): AVX2 blends, one instruction a pick, from the low-pass value
        // on; SSE2 has none, so there exactly one mask is set and the masked
        // patterns combine.
#if TUNEPACK_AVX2_COPY
        auto pick = [](LaneMask m, Lanes a, Lanes other) {
            return __builtin_ia32_blendvps256(other, a, reinterpret_cast<Lanes>(m));
        };
        Lanes y = pick(isBand, b, l);
        y = pick(isHigh, h, y);
        y = pick(isNotch, h + l, y);
        return pick(isAll, (h + b) + l, y);
#else
        return reinterpret_cast<Lanes>(bitsIf(isLow, l) | bitsIf(isBand, b) | bitsIf(isHigh, h) |
                                       bitsIf(isNotch, h + l) | bitsIf(isAll, (h + b) + l));
#endif
    }
};

// Each stage's last group may be part empty.
constexpr int kMaxGroups = kMaxFilterLanes / kWidth + kMaxFilterStages;

// Where the lanes' rows lie: each lane reads and writes its own buffers, a
// group of a later stage some blocks behind. A group that blends reads
// source x sourceMix + blend x blendMix in every lane (a lane without a
// blend of its own takes silence x -0, which adds nothing to any value,
// signed zeros included).
struct Rows {
    const float* src[kMaxGroups * kWidth];
    const float* blend[kMaxGroups * kWidth];
    float sourceMix[kMaxGroups * kWidth];
    float blendMix[kMaxGroups * kWidth];
    float* dst[kMaxGroups * kWidth];
    int lag[kMaxGroups];  // in samples: kWidth for each stage before the group's
    bool blends[kMaxGroups];
};

// Block i (its first sample) of groups [first, first + G): every sample of
// every group before the next sample, so that their chains overlap, all in
// registers as far as they go (unrolled: G is known here).
template <int G>
void runBlock(Group* group, const Rows& rows, int first, int i) {
    Lanes lo[G], bp[G];
    Lanes x[G][kWidth];
#pragma GCC unroll 8
    for (int k = 0; k < G; ++k) {
        lo[k] = group[first + k].lo;
        bp[k] = group[first + k].bp;
        const int at = i - rows.lag[first + k];
        const int row = (first + k) * kWidth;
#pragma GCC unroll 8
        for (int l = 0; l < kWidth; ++l) x[k][l] = load(rows.src[row + l] + at);
        if (rows.blends[first + k]) {
#pragma GCC unroll 8
            for (int l = 0; l < kWidth; ++l)
                x[k][l] = x[k][l] * rows.sourceMix[row + l] + load(rows.blend[row + l] + at) * rows.blendMix[row + l];
        }
        transpose(x[k]);
    }
#pragma GCC unroll 8
    for (int j = 0; j < kWidth; ++j) {
        // The groups' coefficients and masks are read from memory at every
        // sample (this barrier keeps the compiler from holding them in
        // registers), which leaves the registers to the states: otherwise
        // one group's state went through the stack at every sample, and its
        // chain with it (measured: passes of 16 to 64 filters 5 to 9% faster).
        asm volatile("" ::: "memory");
#pragma GCC unroll 8
        for (int k = 0; k < G; ++k) x[k][j] = group[first + k].stepWith(x[k][j], lo[k], bp[k]);
    }
#pragma GCC unroll 8
    for (int k = 0; k < G; ++k) {
        transpose(x[k]);
        const int at = i - rows.lag[first + k];
#pragma GCC unroll 8
        for (int l = 0; l < kWidth; ++l) store(rows.dst[(first + k) * kWidth + l] + at, x[k][l]);
        group[first + k].lo = lo[k];
        group[first + k].bp = bp[k];
    }
}

// Groups run together at most: 32 lanes, eight chains with SSE2, four with
// AVX2; more are throughput-bound anyway and run in turns.
constexpr int kMaxTogether = 32 / kWidth;

// runBlock for count (1 to K) groups.
template <int K>
void runBlockOf(Group* group, const Rows& rows, int first, int count, int i) {
    if constexpr (K > 1) {
        if (count < K) return runBlockOf<K - 1>(group, rows, first, count, i);
    }
    runBlock<K>(group, rows, first, i);
}

// Block i of groups [first, first + count).
void runGroups(Group* group, const Rows& rows, int first, int count, int i) {
    for (; count > 0; first += kMaxTogether, count -= kMaxTogether)
        runBlockOf<kMaxTogether>(group, rows, first, count < kMaxTogether ? count : kMaxTogether, i);
}

// Samples [from, to) of groups [first, first + count), one at a time.
void runSamples(Group* group, const Rows& rows, int first, int count, int from, int to) {
    for (int i = from; i < to; ++i) {
        for (int k = first; k < first + count; ++k) {
            Lanes x;
            for (int l = 0; l < kWidth; ++l) {
                const int row = k * kWidth + l;
                x[l] = rows.src[row][i];
                if (rows.blends[k]) x[l] = x[l] * rows.sourceMix[row] + rows.blend[row][i] * rows.blendMix[row];
            }
            const Lanes y = group[k].step(x);
            for (int l = 0; l < kWidth; ++l) rows.dst[k * kWidth + l][i] = y[l];
        }
    }
}

}  // namespace

// Whole blocks of kWidth samples are loaded and stored as vectors and
// transposed in registers, each stage's groups a block behind the stage
// before; the samples past the last whole block go one at a time, stage by
// stage. Unused lanes of a stage's last group run on silence with zero
// coefficients and are not written back.
void runFilterLanes(const FilterJob* const* jobs, const int* stageEnd, int stageCount, int n) {
    Group group[kMaxGroups];
    Rows rows{};
    static const float kSilence[kMaxFrameLength] = {};
    float discard[kMaxFrameLength];
    // Stage s is groups [stageGroup[s], stageGroup[s + 1]); lane l of group g
    // runs job laneJob[g * kWidth + l], or none (-1).
    int stageGroup[kMaxFilterStages + 1];
    int laneJob[kMaxGroups * kWidth];
    int groups = 0;
    for (int s = 0; s < stageCount; ++s) {
        stageGroup[s] = groups;
        const int from = s == 0 ? 0 : stageEnd[s - 1];
        for (int k = from; k < stageEnd[s]; k += kWidth, ++groups) {
            rows.lag[groups] = s * kWidth;
            rows.blends[groups] = false;
            for (int l = 0; l < kWidth; ++l) {
                laneJob[groups * kWidth + l] = k + l < stageEnd[s] ? k + l : -1;
                if (k + l < stageEnd[s] && jobs[k + l]->blend) rows.blends[groups] = true;
            }
        }
    }
    stageGroup[stageCount] = groups;
    for (int g = 0; g < groups; ++g) {
        Group& G = group[g];
        for (int l = 0; l < kWidth; ++l) {
            const int row = g * kWidth + l;
            const FilterJob* job = laneJob[row] >= 0 ? jobs[laneJob[row]] : nullptr;
            const StateVariableFilter* filter = job ? job->filter : nullptr;
            const int32_t m = filter ? filter->mode & kModeBits : 0;
            G.f[l] = filter ? filter->cutoff : 0.0f;
            G.q[l] = filter ? filter->damping : 0.0f;
            G.lo[l] = filter ? filter->low : 0.0f;
            G.bp[l] = filter ? filter->band : 0.0f;
            G.isLow[l] = m == StateVariableFilter::LowPass ? -1 : 0;
            G.isBand[l] = m == StateVariableFilter::BandPass ? -1 : 0;
            G.isHigh[l] = m == StateVariableFilter::HighPass ? -1 : 0;
            G.isNotch[l] = m == StateVariableFilter::Notch ? -1 : 0;
            G.isAll[l] = m == StateVariableFilter::Peak ? -1 : 0;
            rows.src[row] = job ? job->source : kSilence;
            rows.dst[row] = job ? job->destination : discard;
            const bool blended = job && job->blend;
            rows.blend[row] = blended ? job->blend : kSilence;
            rows.sourceMix[row] = blended ? job->sourceMix : 1.0f;
            rows.blendMix[row] = blended ? job->blendMix : -0.0f;
        }
    }
    // Block i of stage s covers samples from i - s x kWidth on.
    const int blocked = n - n % kWidth;
    const int lastStage = stageCount - 1;
    for (int i = 0; blocked > 0 && i < blocked + lastStage * kWidth; i += kWidth) {
        const int from = i < blocked ? 0 : (i - blocked) / kWidth + 1;
        const int to = i / kWidth < lastStage ? i / kWidth : lastStage;
        runGroups(group, rows, stageGroup[from], stageGroup[to + 1] - stageGroup[from], i);
    }
    for (int s = 0; s < stageCount; ++s)
        runSamples(group, rows, stageGroup[s], stageGroup[s + 1] - stageGroup[s], blocked, n);
    for (int g = 0; g < groups; ++g) {
        for (int l = 0; l < kWidth; ++l) {
            const int k = laneJob[g * kWidth + l];
            if (k < 0) break;
            jobs[k]->filter->low = group[g].lo[l];
            jobs[k]->filter->band = group[g].bp[l];
        }
    }
}

}  // namespace TUNEPACK_KERNELS
