#include "synth/fx/ReverbKernels.h"

#include <immintrin.h>

#include "synth/CpuFeatures.h"

namespace TUNEPACK_KERNELS {

namespace {
constexpr int lineOffset(int side, int line) {
    int offset = 0;
    for (int s = 0; s <= side; ++s)
        for (int k = 0; k < (s == side ? line : kReverbLinesPerSide); ++k) offset += kReverbLineLengths[s][k];
    return offset;
}
static_assert(lineOffset(1, kReverbLinesPerSide) == kReverbLineTotal);


// A left and a right value in the low two lanes of an SSE register, the
// upper two held at zero: zeros raise no floating-point flag, so the lanes
// leave the underflow flag as the two sides' own arithmetic does.
inline __m128 pair(const float* left, const float* right) {
    return _mm_unpacklo_ps(_mm_load_ss(left), _mm_load_ss(right));
}
inline void storePair(float* left, float* right, __m128 v) {
    _mm_store_ss(left, v);
    _mm_store_ss(right, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
}
inline __m128 both(float x) { return _mm_unpacklo_ps(_mm_set_ss(x), _mm_set_ss(x)); }

constexpr int kReverbLines = 2 * kReverbLinesPerSide;

// The coefficients in every lane (the input gain is taken as a scalar).
struct Coefficients {
    __m128 combGain[kReverbCombs];
    __m128 allpassGain[kReverbAllpasses];
    float inputGain;
    __m128 damping;
    __m128 lowCut;
};

// The comb states of both sides between blocks, in combState's order.
#if TUNEPACK_AVX2_COPY
struct CombStates {
    __m256 both;  // the left side's four in the low half
};
inline CombStates loadCombStates(const float* states) { return {_mm256_loadu_ps(states)}; }
inline void storeCombStates(float* states, const CombStates& s) { _mm256_storeu_ps(states, s.both); }
#else
struct CombStates {
    __m128 side[2];
};
inline CombStates loadCombStates(const float* states) {
    return {{_mm_loadu_ps(states), _mm_loadu_ps(states + kReverbCombs)}};
}
inline void storeCombStates(float* states, const CombStates& s) {
    _mm_storeu_ps(states, s.side[0]);
    _mm_storeu_ps(states + kReverbCombs, s.side[1]);
}
#endif

// Four samples of both networks up to the low cut, where no line wraps:
// every line is longer than four samples, so a block reads nothing that it
// writes. Each side's combs load four samples of their input at once; turned
// to the four combs of one sample per register, their states step from
// sample to sample in lanes and turn back to be stored and summed; the
// allpasses take four samples at once. y gets each side's four samples.
#if TUNEPACK_AVX2_COPY
// Here both sides go in one register, the left in the low half: a line's
// four samples of each side in one load pair, the transposes within each
// half.
inline __m256 loadSides(const float* left, const float* right) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(left)), _mm_loadu_ps(right), 1);
}
inline void storeSides(float* left, float* right, __m256 v) {
    _mm_storeu_ps(left, _mm256_castps256_ps128(v));
    _mm_storeu_ps(right, _mm256_extractf128_ps(v, 1));
}
inline __m256 bothSides(__m128 v) { return _mm256_insertf128_ps(_mm256_castps128_ps256(v), v, 1); }
// _MM_TRANSPOSE4_PS in each half.
[[gnu::always_inline]] inline void transposeHalves(__m256* v) {
    const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpacklo_ps(v[2], v[3]);
    const __m256 t2 = _mm256_unpackhi_ps(v[0], v[1]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
    v[0] = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
    v[1] = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
    v[2] = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
    v[3] = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

[[gnu::always_inline]] inline void blockCombsAndAllpasses(const Coefficients& c, float* const* left,
                                                          float* const* right, int j, const float* bus,
                                                          CombStates& combStates, __m128* y) {
    constexpr int kBlock = 4;
    const __m256 in = bothSides(_mm_mul_ps(_mm_loadu_ps(bus), _mm_set1_ps(c.inputGain)));
    __m256 v[kReverbCombs];
#pragma GCC unroll 4
    for (int k = 0; k < kReverbCombs; ++k) {
        const __m256 fed = _mm256_mul_ps(loadSides(left[k] + j, right[k] + j), bothSides(c.combGain[k]));
        v[k] = (k % 2 == 0) ? _mm256_add_ps(fed, in) : _mm256_sub_ps(fed, in);
    }
    transposeHalves(v);
    const __m256 damping = bothSides(c.damping);
    __m256 states = combStates.both;
#pragma GCC unroll 4
    for (int t = 0; t < kBlock; ++t) {
        states = _mm256_add_ps(states, _mm256_mul_ps(_mm256_sub_ps(v[t], states), damping));
        v[t] = states;
    }
    combStates.both = states;
    transposeHalves(v);
#pragma GCC unroll 4
    for (int k = 0; k < kReverbCombs; ++k) storeSides(left[k] + j, right[k] + j, v[k]);
    __m256 a = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(v[0], v[1]), v[2]), v[3]);
#pragma GCC unroll 2
    for (int ap = 0; ap < kReverbAllpasses; ++ap) {
        float* l = left[kReverbCombs + ap] + j;
        float* r = right[kReverbCombs + ap] + j;
        const __m256 gain = bothSides(c.allpassGain[ap]);
        const __m256 x = loadSides(l, r);
        const __m256 w = _mm256_add_ps(a, _mm256_mul_ps(x, gain));
        storeSides(l, r, w);
        a = _mm256_sub_ps(x, _mm256_mul_ps(w, gain));
    }
    y[0] = _mm256_castps256_ps128(a);
    y[1] = _mm256_extractf128_ps(a, 1);
}
#else
[[gnu::always_inline]] inline void blockCombsAndAllpasses(const Coefficients& c, float* const* left,
                                                          float* const* right, int j, const float* bus,
                                                          CombStates& combStates, __m128* y) {
    constexpr int kBlock = 4;
    const __m128 in = _mm_mul_ps(_mm_loadu_ps(bus), _mm_set1_ps(c.inputGain));
#pragma GCC unroll 2
    for (int side = 0; side < 2; ++side) {
        float* const* lines = side == 0 ? left : right;
        __m128 v[kReverbCombs];
#pragma GCC unroll 4
        for (int k = 0; k < kReverbCombs; ++k) {
            const __m128 fed = _mm_mul_ps(_mm_loadu_ps(lines[k] + j), c.combGain[k]);
            v[k] = (k % 2 == 0) ? _mm_add_ps(fed, in) : _mm_sub_ps(fed, in);
        }
        _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
        __m128 states = combStates.side[side];
#pragma GCC unroll 4
        for (int t = 0; t < kBlock; ++t) {
            states = _mm_add_ps(states, _mm_mul_ps(_mm_sub_ps(v[t], states), c.damping));
            v[t] = states;
        }
        combStates.side[side] = states;
        _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
#pragma GCC unroll 4
        for (int k = 0; k < kReverbCombs; ++k) _mm_storeu_ps(lines[k] + j, v[k]);
        __m128 a = _mm_add_ps(_mm_add_ps(_mm_add_ps(v[0], v[1]), v[2]), v[3]);
#pragma GCC unroll 2
        for (int ap = 0; ap < kReverbAllpasses; ++ap) {
            float* line = lines[kReverbCombs + ap] + j;
            const __m128 x = _mm_loadu_ps(line);
            const __m128 w = _mm_add_ps(a, _mm_mul_ps(x, c.allpassGain[ap]));
            _mm_storeu_ps(line, w);
            a = _mm_sub_ps(x, _mm_mul_ps(w, c.allpassGain[ap]));
        }
        y[side] = a;
    }
}
#endif

// The low cut of such a block from sample to sample, left and right in the
// low two lanes as in stepNetworks, adding into four stereo frames.
inline void blockLowCut(const Coefficients& c, const __m128* y, float* frame, __m128& h) {
    constexpr int kBlock = 4;
    const __m128 zero = _mm_setzero_ps();
    const __m128 early = _mm_unpacklo_ps(y[0], y[1]), late = _mm_unpackhi_ps(y[0], y[1]);
    const __m128 frames[kBlock] = {_mm_movelh_ps(early, zero), _mm_movehl_ps(zero, early), _mm_movelh_ps(late, zero),
                                   _mm_movehl_ps(zero, late)};
    __m128 outs[kBlock];
#pragma GCC unroll 4
    for (int t = 0; t < kBlock; ++t) {
        h = _mm_add_ps(h, _mm_mul_ps(_mm_sub_ps(frames[t], h), c.lowCut));
        outs[t] = _mm_sub_ps(frames[t], h);
    }
    _mm_storeu_ps(frame, _mm_add_ps(_mm_loadu_ps(frame), _mm_movelh_ps(outs[0], outs[1])));
    _mm_storeu_ps(frame + 4, _mm_add_ps(_mm_loadu_ps(frame + 4), _mm_movelh_ps(outs[2], outs[3])));
}

// One sample of both networks, adding into one stereo frame of the mix: the
// left side in lane 0 and the right side in lane 1, each lane doing the
// operations of one side in their order; s holds comb k's states as a pair.
inline void stepNetworks(const Coefficients& c, float* const* left, float* const* right, int j, float bus,
                         float* frame, __m128* s, __m128& h) {
    const __m128 in = both(bus * c.inputGain);
    // Combs 2 and 4 take the input inverted, so the four direct paths cancel.
#pragma GCC unroll 4
    for (int k = 0; k < kReverbCombs; ++k) {
        const __m128 fed = _mm_mul_ps(pair(&left[k][j], &right[k][j]), c.combGain[k]);
        const __m128 v = (k % 2 == 0) ? _mm_add_ps(fed, in) : _mm_sub_ps(fed, in);
        s[k] = _mm_add_ps(s[k], _mm_mul_ps(_mm_sub_ps(v, s[k]), c.damping));
        storePair(&left[k][j], &right[k][j], s[k]);
    }
    __m128 y = _mm_add_ps(_mm_add_ps(_mm_add_ps(s[0], s[1]), s[2]), s[3]);
#pragma GCC unroll 2
    for (int a = 0; a < kReverbAllpasses; ++a) {
        float* l = &left[kReverbCombs + a][j];
        float* rr = &right[kReverbCombs + a][j];
        const __m128 x = pair(l, rr);
        const __m128 w = _mm_add_ps(y, _mm_mul_ps(x, c.allpassGain[a]));
        storePair(l, rr, w);
        y = _mm_sub_ps(x, _mm_mul_ps(w, c.allpassGain[a]));
    }
    h = _mm_add_ps(h, _mm_mul_ps(_mm_sub_ps(y, h), c.lowCut));
    storePair(frame, frame + 1, _mm_add_ps(pair(frame, frame + 1), _mm_sub_ps(y, h)));
}

}  // namespace

// Both networks for n samples, adding into the stereo mix. The samples go in
// stretches that end where a line wraps, so that within a stretch every line
// is read and written at consecutive addresses: four samples at a time, the
// rest one at a time. The comb states lie in combState's order between the
// two forms.
void runNetworks(Reverb& r, const float* bus, float* out, int n) {
    constexpr int kBlock = 4;
    Coefficients c;
    for (int k = 0; k < kReverbCombs; ++k) c.combGain[k] = _mm_set1_ps(r.combGain[k]);
    for (int a = 0; a < kReverbAllpasses; ++a) c.allpassGain[a] = _mm_set1_ps(r.allpassGain[a]);
    c.inputGain = r.inputGain;
    c.damping = _mm_set1_ps(r.damping);
    c.lowCut = _mm_set1_ps(r.lowCut);
    int32_t pos[kReverbLines];
    for (int k = 0; k < kReverbLines; ++k) pos[k] = r.positions[k];
    alignas(16) float states[2 * kReverbCombs];
    for (int k = 0; k < 2 * kReverbCombs; ++k) states[k] = r.combState[k];
    __m128 h = pair(&r.lowCutState[0], &r.lowCutState[1]);
    for (int start = 0; start < n;) {
        int run = n - start;
        float* left[kReverbLinesPerSide];
        float* right[kReverbLinesPerSide];
        for (int k = 0; k < kReverbLinesPerSide; ++k) {
            const int q = kReverbLinesPerSide + k;
            // Not the library's min: an inline copy that the baseline could take.
            const int32_t leftToWrap = kReverbLineLengths[0][k] - pos[k], rightToWrap = kReverbLineLengths[1][k] - pos[q];
            run = leftToWrap < run ? leftToWrap : run;
            run = rightToWrap < run ? rightToWrap : run;
            left[k] = r.lines + lineOffset(0, k) + pos[k];
            right[k] = r.lines + lineOffset(1, k) + pos[q];
        }
        int j = 0;
        if (run >= kBlock) {
            // Each block's low cut runs beside the next block's combs, so
            // that the two chains from sample to sample overlap.
            CombStates combStates = loadCombStates(states);
            __m128 y[2];
            blockCombsAndAllpasses(c, left, right, 0, bus + start, combStates, y);
            for (j = kBlock; j + kBlock <= run; j += kBlock) {
                __m128 next[2];
                blockCombsAndAllpasses(c, left, right, j, bus + start + j, combStates, next);
                blockLowCut(c, y, out + 2 * (start + j - kBlock), h);
                y[0] = next[0];
                y[1] = next[1];
            }
            blockLowCut(c, y, out + 2 * (start + j - kBlock), h);
            storeCombStates(states, combStates);
        }
        if (j < run) {
            __m128 s[kReverbCombs];
            for (int k = 0; k < kReverbCombs; ++k) s[k] = pair(&states[k], &states[kReverbCombs + k]);
            for (; j < run; ++j) stepNetworks(c, left, right, j, bus[start + j], out + 2 * (start + j), s, h);
            for (int k = 0; k < kReverbCombs; ++k) storePair(&states[k], &states[kReverbCombs + k], s[k]);
        }
        for (int k = 0; k < kReverbLinesPerSide; ++k)
            for (int side = 0; side < 2; ++side) {
                int32_t& p = pos[side * kReverbLinesPerSide + k];
                p += run;
                if (p == kReverbLineLengths[side][k]) p = 0;
            }
        start += run;
    }
    for (int k = 0; k < kReverbLines; ++k) r.positions[k] = pos[k];
    for (int k = 0; k < 2 * kReverbCombs; ++k) r.combState[k] = states[k];
    storePair(&r.lowCutState[0], &r.lowCutState[1], h);
}
}  // namespace TUNEPACK_KERNELS
