#include "synth/fx/Reverb.h"

#include <algorithm>
#include <iterator>
#include <cmath>
#include <cstring>
#include <emmintrin.h>
#include <xmmintrin.h>

#include "synth/Dsp.h"
#include "synth/Elementary.h"

namespace {
// Line lengths in samples, per side in the order of the positions. They are
// fixed: the reverb sounds slightly different at other sample rates.
constexpr int32_t kLengths[2][kReverbLinesPerSide] = {
    {1309, 1635, 1811, 1926, 220, 74},
    {1327, 1631, 1833, 1901, 205, 77},
};

constexpr int lineOffset(int side, int line) {
    int offset = 0;
    for (int s = 0; s <= side; ++s)
        for (int k = 0; k < (s == side ? line : kReverbLinesPerSide); ++k) offset += kLengths[s][k];
    return offset;
}
static_assert(lineOffset(1, kReverbLinesPerSide) == kReverbLineTotal);

// Gains at reverb time 63; other times raise them to a power.
constexpr float kCombBase[kReverbCombs] = {0.96638459f, 0.958186388f, 0.953783929f, 0.950933158f};
constexpr float kAllpassBase[kReverbAllpasses] = {0.994260073f, 0.998044729f};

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

// The underflow flag of the SSE unit, which does all of the reverb's float
// work (the library's feclearexcept and fetestexcept also store and reload the
// x87 unit's environment, some hundreds of cycles a frame). Each statement
// reads and writes all of memory and is volatile, so that no load, store or
// float instruction moves across it.
constexpr uint32_t kUnderflowFlag = 0x0010;
inline void clearUnderflow() {
    uint32_t status;
    __asm__ volatile("stmxcsr %0" : "=m"(status) : : "memory");
    status &= ~kUnderflowFlag;
    __asm__ volatile("ldmxcsr %0" : : "m"(status) : "memory");
}
inline bool underflowRaised() {
    uint32_t status;
    __asm__ volatile("stmxcsr %0" : "=m"(status) : : "memory");
    return (status & kUnderflowFlag) != 0;
}

// The coefficients in every lane (the input gain is taken as a scalar).
struct Coefficients {
    __m128 combGain[kReverbCombs];
    __m128 allpassGain[kReverbAllpasses];
    float inputGain;
    __m128 damping;
    __m128 lowCut;
};

// Four samples of both networks up to the low cut, where no line wraps:
// every line is longer than four samples, so a block reads nothing that it
// writes. Each side's combs load four samples of their input at once; turned
// to the four combs of one sample per register, their states step from
// sample to sample in lanes and turn back to be stored and summed; the
// allpasses take four samples at once. y gets each side's four samples.
[[gnu::always_inline]] inline void blockCombsAndAllpasses(const Coefficients& c, float* const* left, float* const* right, int j,
                                   const float* bus, __m128* combStates, __m128* y) {
    constexpr int kBlock = 4;
    const __m128 in = _mm_mul_ps(_mm_loadu_ps(bus), _mm_set1_ps(c.inputGain));
    for (int side = 0; side < 2; ++side) {
        float* const* lines = side == 0 ? left : right;
        __m128 v[kReverbCombs];
#pragma GCC unroll 4
        for (int k = 0; k < kReverbCombs; ++k) {
            const __m128 fed = _mm_mul_ps(_mm_loadu_ps(lines[k] + j), c.combGain[k]);
            v[k] = (k % 2 == 0) ? _mm_add_ps(fed, in) : _mm_sub_ps(fed, in);
        }
        _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
        __m128 states = combStates[side];
#pragma GCC unroll 4
        for (int t = 0; t < kBlock; ++t) {
            states = _mm_add_ps(states, _mm_mul_ps(_mm_sub_ps(v[t], states), c.damping));
            v[t] = states;
        }
        combStates[side] = states;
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
    std::copy(r.positions, r.positions + kReverbLines, pos);
    alignas(16) float states[2 * kReverbCombs];
    std::copy(r.combState, r.combState + 2 * kReverbCombs, states);
    __m128 h = pair(&r.lowCutState[0], &r.lowCutState[1]);
    for (int start = 0; start < n;) {
        int run = n - start;
        float* left[kReverbLinesPerSide];
        float* right[kReverbLinesPerSide];
        for (int k = 0; k < kReverbLinesPerSide; ++k) {
            const int q = kReverbLinesPerSide + k;
            run = std::min({run, kLengths[0][k] - pos[k], kLengths[1][k] - pos[q]});
            left[k] = r.lines + lineOffset(0, k) + pos[k];
            right[k] = r.lines + lineOffset(1, k) + pos[q];
        }
        int j = 0;
        if (run >= kBlock) {
            // Each block's low cut runs beside the next block's combs, so
            // that the two chains from sample to sample overlap.
            __m128 combStates[2] = {_mm_load_ps(states), _mm_load_ps(states + kReverbCombs)};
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
            _mm_store_ps(states, combStates[0]);
            _mm_store_ps(states + kReverbCombs, combStates[1]);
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
                if (p == kLengths[side][k]) p = 0;
            }
        start += run;
    }
    std::copy(pos, pos + kReverbLines, r.positions);
    std::copy(states, states + 2 * kReverbCombs, r.combState);
    storePair(&r.lowCutState[0], &r.lowCutState[1], h);
}
}  // namespace

void Reverb::init() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

void Reverb::clear() {
    std::fill(std::begin(positions), std::end(positions), 0);
    std::fill(std::begin(combState), std::end(combState), 0.0f);
    std::fill(std::begin(lowCutState), std::end(lowCutState), 0.0f);
    std::fill(std::begin(lines), std::end(lines), 0.0f);
    sounding = 0;
}

void Reverb::setParams(const float* g, const RateConstants& rc) {
    const float r = rc.rateRatio;
    const float q = 64.0f / (g[0] + 1.0f);
    const float e = q * q * r;
    for (int k = 0; k < kReverbCombs; ++k) combGain[k] = dsp::pow2(e * float(dsp::log2Double(double(kCombBase[k]))));
    for (int j = 0; j < kReverbAllpasses; ++j) allpassGain[j] = dsp::pow2(e * float(dsp::log2Double(double(kAllpassBase[j]))));
    damping = g[1] / 128.0f * r;
    inputGain = g[3] / 128.0f;
    const float c = g[2] / 128.0f;
    lowCut = c * c * c * c * r;
}

void Reverb::render(const float* bus, float* masterMix, int n) {
    if (sounding == 0 && dsp::allPositiveZero(bus, n)) {
        // +0 through every comb and allpass stays +0, and adds +0 to the mix;
        // only the positions move.
        for (int side = 0; side < 2; ++side)
            for (int k = 0; k < kReverbLinesPerSide; ++k) {
                int32_t& p = positions[side * kReverbLinesPerSide + k];
                p = (p + n) % kLengths[side][k];
            }
        dsp::addPositiveZero(masterMix, 2 * n);
        return;
    }
    sounding = 1;
    // Only the reverb's own arithmetic lies between clearing the underflow
    // flag and testing it: every result is stored to memory before the test,
    // and every input is loaded after the clearing.
    clearUnderflow();
    runNetworks(*this, bus, masterMix, n);
    // The tail has decayed below the normal range: drop it entirely, so the
    // filters never run on subnormal numbers.
    if (underflowRaised()) clear();
}
