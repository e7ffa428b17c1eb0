#include "synth/voice/FilterLaneKernels.h"

#include <cstdint>
#include <cstring>

#include "synth/CpuFeatures.h"
#include "synth/voice/Voice.h"

namespace TUNEPACK_KERNELS {

namespace {

// Lanes of floats and of lane masks: SSE2 or AVX2 registers, plain IEEE
// single-precision operations per lane (no contraction into fused
// multiply-adds, -ffp-contract=off).
#if TUNEPACK_AVX2_COPY
constexpr int kWidth = 8;
#else
constexpr int kWidth = 4;
#endif
using Lanes = float __attribute__((vector_size(4 * kWidth)));
using LaneMask = int32_t __attribute__((vector_size(4 * kWidth)));
using Index = LaneMask;
constexpr int kMaxGroups = kMaxFilterLanes / kWidth;
constexpr int32_t kModeBits = 7;

LaneMask bitsIf(LaneMask mask, Lanes a) { return mask & reinterpret_cast<LaneMask>(a); }

Lanes load(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

// Turns kWidth rows (kWidth samples of each filter) into kWidth columns (one
// sample of every filter), and back: the transpose is its own inverse.
void transpose(Lanes (&m)[kWidth]) {
#if TUNEPACK_AVX2_COPY
    Lanes t[8], u[8];
    for (int r = 0; r < 8; r += 2) {
        t[r] = __builtin_shuffle(m[r], m[r + 1], Index{0, 8, 1, 9, 4, 12, 5, 13});
        t[r + 1] = __builtin_shuffle(m[r], m[r + 1], Index{2, 10, 3, 11, 6, 14, 7, 15});
    }
    for (int r = 0; r < 8; r += 4) {
        u[r] = __builtin_shuffle(t[r], t[r + 2], Index{0, 1, 8, 9, 4, 5, 12, 13});
        u[r + 1] = __builtin_shuffle(t[r], t[r + 2], Index{2, 3, 10, 11, 6, 7, 14, 15});
        u[r + 2] = __builtin_shuffle(t[r + 1], t[r + 3], Index{0, 1, 8, 9, 4, 5, 12, 13});
        u[r + 3] = __builtin_shuffle(t[r + 1], t[r + 3], Index{2, 3, 10, 11, 6, 7, 14, 15});
    }
    for (int c = 0; c < 4; ++c) {
        m[c] = __builtin_shuffle(u[c], u[c + 4], Index{0, 1, 2, 3, 8, 9, 10, 11});
        m[c + 4] = __builtin_shuffle(u[c], u[c + 4], Index{4, 5, 6, 7, 12, 13, 14, 15});
    }
#else
    const Lanes t0 = __builtin_shuffle(m[0], m[1], Index{0, 4, 1, 5});
    const Lanes t1 = __builtin_shuffle(m[2], m[3], Index{0, 4, 1, 5});
    const Lanes t2 = __builtin_shuffle(m[0], m[1], Index{2, 6, 3, 7});
    const Lanes t3 = __builtin_shuffle(m[2], m[3], Index{2, 6, 3, 7});
    m[0] = __builtin_shuffle(t0, t1, Index{0, 1, 4, 5});
    m[1] = __builtin_shuffle(t0, t1, Index{2, 3, 6, 7});
    m[2] = __builtin_shuffle(t2, t3, Index{0, 1, 4, 5});
    m[3] = __builtin_shuffle(t2, t3, Index{2, 3, 6, 7});
#endif
}

// A group of kWidth filters in lanes, in registers while they run.
struct Group {
    Lanes f, q, lo, bp;
    LaneMask isLow, isBand, isHigh, isNotch, isAll;

    // One sample of every lane, as in StateVariableFilter::run: two passes on
    // the same input.
    Lanes step(Lanes x) {
        Lanes l = lo + f * bp;
        Lanes h = (x - q * bp) - l;
        Lanes b = bp + f * h;
        l = l + f * b;
        h = (x - q * b) - l;
        b = b + f * h;
        lo = l;
        bp = b;
        // Each lane's output by its mode: exactly one mask is set, so the bit
        // patterns combine without touching the value (signed zeros too).
        return reinterpret_cast<Lanes>(bitsIf(isLow, l) | bitsIf(isBand, b) | bitsIf(isHigh, h) |
                                       bitsIf(isNotch, h + l) | bitsIf(isAll, (h + b) + l));
    }
};

// The whole blocks of samples up to blocked: G groups side by side, each
// sample of every group before the next, so that their chains overlap. A
// count known here keeps the groups in registers.
template <int G>
void runBlocks(Group* group, const float* const* src, float* const* dst, int blocked) {
    Group g[G];
    for (int k = 0; k < G; ++k) g[k] = group[k];
    for (int i = 0; i < blocked; i += kWidth) {
        Lanes x[G][kWidth];
        for (int k = 0; k < G; ++k) {
            for (int l = 0; l < kWidth; ++l) x[k][l] = load(src[k * kWidth + l] + i);
            transpose(x[k]);
        }
        for (int j = 0; j < kWidth; ++j)
            for (int k = 0; k < G; ++k) x[k][j] = g[k].step(x[k][j]);
        for (int k = 0; k < G; ++k) {
            transpose(x[k]);
            for (int l = 0; l < kWidth; ++l) store(dst[k * kWidth + l] + i, x[k][l]);
        }
    }
    for (int k = 0; k < G; ++k) group[k] = g[k];
}

}  // namespace

// Up to kMaxFilterLanes filters in one pass over the samples, so that their
// independent dependency chains overlap. Whole blocks of kWidth samples are
// loaded and stored as vectors and transposed in registers; the samples past
// the last whole block go one at a time. Unused lanes of the last group run
// on silence with zero coefficients and are not written back.
void runFilterLanes(const FilterJob* const* jobs, int count, int n) {
    const int groups = (count + kWidth - 1) / kWidth;
    Group group[kMaxGroups];
    static const float kSilence[kMaxFrameLength] = {};
    float discard[kMaxFrameLength];
    const float* src[kMaxFilterLanes];
    float* dst[kMaxFilterLanes];
    for (int g = 0; g < groups; ++g) {
        Group& G = group[g];
        for (int l = 0; l < kWidth; ++l) {
            const int k = g * kWidth + l;
            const StateVariableFilter* filter = k < count ? jobs[k]->filter : nullptr;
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
            src[k] = filter ? jobs[k]->source : kSilence;
            dst[k] = filter ? jobs[k]->destination : discard;
        }
    }
    const int blocked = n - n % kWidth;
    switch (groups) {
    case 1: runBlocks<1>(group, src, dst, blocked); break;
    case 2: runBlocks<2>(group, src, dst, blocked); break;
    case 3: runBlocks<3>(group, src, dst, blocked); break;
    case 4: runBlocks<4>(group, src, dst, blocked); break;
#if !TUNEPACK_AVX2_COPY
    case 5: runBlocks<5>(group, src, dst, blocked); break;
    case 6: runBlocks<6>(group, src, dst, blocked); break;
    case 7: runBlocks<7>(group, src, dst, blocked); break;
    case 8: runBlocks<8>(group, src, dst, blocked); break;
#endif
    }
    for (int i = blocked; i < n; ++i) {
        for (int g = 0; g < groups; ++g) {
            const int k = g * kWidth;
            Lanes x;
            for (int l = 0; l < kWidth; ++l) x[l] = src[k + l][i];
            const Lanes y = group[g].step(x);
            for (int l = 0; l < kWidth; ++l) dst[k + l][i] = y[l];
        }
    }
    for (int k = 0; k < count; ++k) {
        jobs[k]->filter->low = group[k / kWidth].lo[k % kWidth];
        jobs[k]->filter->band = group[k / kWidth].bp[k % kWidth];
    }
}

}  // namespace TUNEPACK_KERNELS
