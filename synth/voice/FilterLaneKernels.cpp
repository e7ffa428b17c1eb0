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
        // (In assembly: GCC turns the blend's builtin into a compare and a
        // blend, one instruction more a pick.)
        auto pick = [](LaneMask m, Lanes a, Lanes other) {
            Lanes y;
            asm("vblendvps %3, %2, %1, %0" : "=x"(y) : "x"(other), "x"(a), "x"(m));
            return y;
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

constexpr int kMaxGroups = kMaxFilterLanes / kWidth;

// What unused lanes read, and what a lane reads where its stage has not begun
// or has ended.
const float kSilence[kMaxFrameLength] = {};

// Where the lanes' rows lie: each lane reads and writes its own buffers, a
// lane of a later stage some blocks behind. Its sample i lies at its row's
// pointers + i, which are the buffers less the lane's lag. A group that blends
// reads source x sourceMix + blend x blendMix in every lane (a lane without a
// blend of its own takes silence x -0, which adds nothing to any value,
// signed zeros included).
struct Rows {
    const float* src[kMaxFilterLanes];
    const float* blend[kMaxFilterLanes];
    float sourceMix[kMaxFilterLanes];
    float blendMix[kMaxFilterLanes];
    float* dst[kMaxFilterLanes];
    bool blends[kMaxGroups];
};

// A buffer moved back by lag samples, so that its sample i - lag lies at + i.
// Only the samples of the buffer are read or written through it.
template <typename T>
T* lagged(T* buffer, int lag) {
    return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(buffer) - uintptr_t(lag) * sizeof(float));
}

// Block i (its first sample) of groups [first, first + G): every sample of
// every group before the next sample, so that their chains overlap, all in
// registers as far as they go (unrolled: G is known here). A group holds
// lanes of several stages, each at its own lag.
template <int G>
void runBlock(Group* group, const Rows& rows, int first, int i) {
    Lanes lo[G], bp[G];
    Lanes x[G][kWidth];
#pragma GCC unroll 8
    for (int k = 0; k < G; ++k) {
        lo[k] = group[first + k].lo;
        bp[k] = group[first + k].bp;
        const int row = (first + k) * kWidth;
#pragma GCC unroll 8
        for (int l = 0; l < kWidth; ++l) x[k][l] = load(rows.src[row + l] + i);
        if (rows.blends[first + k]) {
#pragma GCC unroll 8
            for (int l = 0; l < kWidth; ++l)
                x[k][l] = x[k][l] * rows.sourceMix[row + l] + load(rows.blend[row + l] + i) * rows.blendMix[row + l];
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
        const int row = (first + k) * kWidth;
#pragma GCC unroll 8
        for (int l = 0; l < kWidth; ++l) store(rows.dst[row + l] + i, x[k][l]);
        group[first + k].lo = lo[k];
        group[first + k].bp = bp[k];
    }
}

// Groups run together at most: 32 lanes, eight chains with SSE2, four with
// AVX2; more are throughput-bound anyway and run in turns.
constexpr int kMaxTogether = kWidth == 8 ? 6 : 8;

// runBlock for count (1 to K) groups.
template <int K>
void runBlockOf(Group* group, const Rows& rows, int first, int count, int i) {
    if constexpr (K > 1) {
        if (count < K) return runBlockOf<K - 1>(group, rows, first, count, i);
    }
    runBlock<K>(group, rows, first, i);
}

// Block i of groups [first, first + count), in turns of as many groups each
// as the fewest turns allow: a turn of few groups waits on their chains.
void runGroups(Group* group, const Rows& rows, int first, int count, int i) {
    const int turns = (count + kMaxTogether - 1) / kMaxTogether;
    for (int t = 0; t < turns; ++t) {
        const int size = (count + turns - 1 - t) / (turns - t);
        runBlockOf<kMaxTogether>(group, rows, first, size, i);
        first += size;
        count -= size;
    }
}

// Block i of groups [first, first + count) where only lanes [begin, end) run
// (the lanes of the stages whose blocks lie within the frame): the others in
// those groups read silence, write nowhere and keep their state.
void runGroupsOf(Group* group, Rows& rows, int first, int count, int begin, int end, int i) {
    struct Idle {
        int lane;
        const float *src, *blend;
        float* dst;
        float lo, bp;
    } idle[2 * kWidth];
    float discard[kWidth];
    int idleCount = 0;
    for (int lane = first * kWidth; lane < (first + count) * kWidth; ++lane) {
        if (lane >= begin && lane < end) continue;
        Group& g = group[lane / kWidth];
        const int l = lane % kWidth;
        idle[idleCount++] = {lane, rows.src[lane], rows.blend[lane], rows.dst[lane], g.lo[l], g.bp[l]};
        rows.src[lane] = rows.blend[lane] = lagged(kSilence, i);
        rows.dst[lane] = lagged(discard, i);
    }
    runGroups(group, rows, first, count, i);
    for (int k = 0; k < idleCount; ++k) {
        const Idle& d = idle[k];
        Group& g = group[d.lane / kWidth];
        rows.src[d.lane] = d.src;
        rows.blend[d.lane] = d.blend;
        rows.dst[d.lane] = d.dst;
        g.lo[d.lane % kWidth] = d.lo;
        g.bp[d.lane % kWidth] = d.bp;
    }
}

}  // namespace

// Whole blocks of kWidth samples are loaded and stored as vectors and
// transposed in registers. The lanes are the jobs in order, stage after
// stage, so a group may hold lanes of two stages; each stage's lanes run a
// block behind the stage before. The samples past the last whole block go
// one filter at a time, stage by stage. Unused lanes of the last group run
// on silence with zero coefficients and are not written back.
void runFilterLanes(const FilterJob* const* jobs, const int* stageEnd, int stageCount, int n) {
    Group group[kMaxGroups];
    Rows rows;
    float discard[kMaxFrameLength];
    const int lastStage = stageCount - 1;
    const int lanes = stageEnd[lastStage];
    const int groups = (lanes + kWidth - 1) / kWidth;
    // Lane row runs job (none: an unused lane, which runs with the last
    // stage, inside its buffers), lag samples behind the first stage.
    auto setLane = [&](int row, const FilterJob* job, int lag) {
        Group& G = group[row / kWidth];
        const int l = row % kWidth;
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
        rows.src[row] = lagged(job ? job->source : kSilence, lag);
        rows.dst[row] = lagged(job ? job->destination : discard, lag);
        const bool blended = job && job->blend;
        rows.blends[row / kWidth] |= blended;
        rows.blend[row] = lagged(blended ? job->blend : kSilence, lag);
        rows.sourceMix[row] = blended ? job->sourceMix : 1.0f;
        rows.blendMix[row] = blended ? job->blendMix : -0.0f;
    };
    for (int g = 0; g < groups; ++g) rows.blends[g] = false;
    for (int s = 0, row = 0; s < stageCount; ++s)
        for (; row < stageEnd[s]; ++row) setLane(row, jobs[row], s * kWidth);
    for (int row = lanes; row < groups * kWidth; ++row) setLane(row, nullptr, lastStage * kWidth);
    // Block i of stage s covers samples from i - s x kWidth on. Between the
    // first and last stages' first and last blocks every lane runs.
    const int blocked = n - n % kWidth;
    for (int i = 0; blocked > 0 && i < blocked + lastStage * kWidth; i += kWidth) {
        const int from = i < blocked ? 0 : (i - blocked) / kWidth + 1;
        const int to = i / kWidth < lastStage ? i / kWidth : lastStage;
        if (from == 0 && to == lastStage) {
            runGroups(group, rows, 0, groups, i);
            continue;
        }
        // Only lanes [begin, end) run (an unused lane with the last stage).
        const int begin = from == 0 ? 0 : stageEnd[from - 1];
        const int end = to == lastStage ? groups * kWidth : stageEnd[to];
        const int firstGroup = begin / kWidth;
        runGroupsOf(group, rows, firstGroup, (end + kWidth - 1) / kWidth - firstGroup, begin, end, i);
    }
    for (int k = 0; k < lanes; ++k) {
        jobs[k]->filter->low = group[k / kWidth].lo[k % kWidth];
        jobs[k]->filter->band = group[k / kWidth].bp[k % kWidth];
    }
    if (blocked < n)
        for (int k = 0; k < lanes; ++k) renderFilterJob(*jobs[k], blocked, n);
}

}  // namespace TUNEPACK_KERNELS
