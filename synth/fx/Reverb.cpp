#include "synth/fx/Reverb.h"

#include <algorithm>
#include <iterator>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <emmintrin.h>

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

// Both networks for n samples, adding into the stereo mix: the left side in
// lane 0 and the right side in lane 1, each lane doing the operations of
// one side in their order. The samples go in stretches that end where a line
// wraps, so that within a stretch every line is read and written at
// consecutive addresses.
void runNetworks(Reverb& r, const float* bus, float* out, int n) {
    __m128 combGain[kReverbCombs], allpassGain[kReverbAllpasses];
    for (int k = 0; k < kReverbCombs; ++k) combGain[k] = both(r.combGain[k]);
    for (int a = 0; a < kReverbAllpasses; ++a) allpassGain[a] = both(r.allpassGain[a]);
    const float inputGain = r.inputGain;
    const __m128 damping = both(r.damping), lowCut = both(r.lowCut);
    int32_t pos[kReverbLines];
    std::copy(r.positions, r.positions + kReverbLines, pos);
    __m128 s[kReverbCombs];
    for (int k = 0; k < kReverbCombs; ++k) s[k] = pair(&r.combState[k], &r.combState[kReverbCombs + k]);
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
        for (int j = 0; j < run; ++j) {
            const int i = start + j;
            const __m128 in = both(bus[i] * inputGain);
            // Combs 2 and 4 take the input inverted, so the four direct paths cancel.
#pragma GCC unroll 4
            for (int k = 0; k < kReverbCombs; ++k) {
                const __m128 fed = _mm_mul_ps(pair(&left[k][j], &right[k][j]), combGain[k]);
                const __m128 v = (k % 2 == 0) ? _mm_add_ps(fed, in) : _mm_sub_ps(fed, in);
                s[k] = _mm_add_ps(s[k], _mm_mul_ps(_mm_sub_ps(v, s[k]), damping));
                storePair(&left[k][j], &right[k][j], s[k]);
            }
            __m128 y = _mm_add_ps(_mm_add_ps(_mm_add_ps(s[0], s[1]), s[2]), s[3]);
#pragma GCC unroll 2
            for (int a = 0; a < kReverbAllpasses; ++a) {
                float* l = &left[kReverbCombs + a][j];
                float* rr = &right[kReverbCombs + a][j];
                const __m128 x = pair(l, rr);
                const __m128 w = _mm_add_ps(y, _mm_mul_ps(x, allpassGain[a]));
                storePair(l, rr, w);
                y = _mm_sub_ps(x, _mm_mul_ps(w, allpassGain[a]));
            }
            h = _mm_add_ps(h, _mm_mul_ps(_mm_sub_ps(y, h), lowCut));
            float* frame = out + 2 * i;
            storePair(frame, frame + 1, _mm_add_ps(pair(frame, frame + 1), _mm_sub_ps(y, h)));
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
    for (int k = 0; k < kReverbCombs; ++k) storePair(&r.combState[k], &r.combState[kReverbCombs + k], s[k]);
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
    // flag and testing it. The build keeps float work from moving across the
    // environment calls (-frounding-math), and every result is stored to
    // memory the calls could read before they run.
    std::feclearexcept(FE_UNDERFLOW);
    runNetworks(*this, bus, masterMix, n);
    // The tail has decayed below the normal range: drop it entirely, so the
    // filters never run on subnormal numbers.
    if (std::fetestexcept(FE_UNDERFLOW)) clear();
}
