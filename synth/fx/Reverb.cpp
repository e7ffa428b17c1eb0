#include "synth/fx/Reverb.h"

#include <algorithm>
#include <iterator>
#include <cfenv>
#include <cmath>
#include <cstring>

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

struct Network {
    float* lines[kReverbLinesPerSide];
    const int32_t* lengths;
    int32_t* positions;
    float* combState;
    float* lowCutState;
};

// One side for n samples; adds into every other float of out. The samples go
// in runs that end where a line wraps, so that within a run every line is read
// and written at consecutive addresses; the coefficients and the state sit in
// locals, where the stores into the lines cannot reach them.
void runNetwork(const Reverb& r, const Network& net, const float* bus, float* out, int n) {
    float combGain[kReverbCombs], allpassGain[kReverbAllpasses];
    std::copy(r.combGain, r.combGain + kReverbCombs, combGain);
    std::copy(r.allpassGain, r.allpassGain + kReverbAllpasses, allpassGain);
    const float inputGain = r.inputGain, damping = r.damping, lowCut = r.lowCut;
    int32_t pos[kReverbLinesPerSide];
    std::copy(net.positions, net.positions + kReverbLinesPerSide, pos);
    float s[kReverbCombs];
    std::copy(net.combState, net.combState + kReverbCombs, s);
    float h = *net.lowCutState;
    for (int start = 0; start < n;) {
        int run = n - start;
        float* at[kReverbLinesPerSide];
        for (int k = 0; k < kReverbLinesPerSide; ++k) {
            run = std::min(run, net.lengths[k] - pos[k]);
            at[k] = net.lines[k] + pos[k];
        }
        for (int j = 0; j < run; ++j) {
            const int i = start + j;
            const float in = bus[i] * inputGain;
            // Combs 2 and 4 take the input inverted, so the four direct paths cancel.
#pragma GCC unroll 4
            for (int k = 0; k < kReverbCombs; ++k) {
                const float fed = at[k][j] * combGain[k];
                const float v = (k % 2 == 0) ? fed + in : fed - in;
                s[k] = s[k] + (v - s[k]) * damping;
                at[k][j] = s[k];
            }
            float y = s[0] + s[1] + s[2] + s[3];
#pragma GCC unroll 2
            for (int a = 0; a < kReverbAllpasses; ++a) {
                float& slot = at[kReverbCombs + a][j];
                const float g = allpassGain[a];
                const float x = slot;
                const float w = y + x * g;
                slot = w;
                y = x - w * g;
            }
            h = h + (y - h) * lowCut;
            out[2 * i] += y - h;
        }
        for (int k = 0; k < kReverbLinesPerSide; ++k) {
            pos[k] += run;
            if (pos[k] == net.lengths[k]) pos[k] = 0;
        }
        start += run;
    }
    std::copy(pos, pos + kReverbLinesPerSide, net.positions);
    std::copy(s, s + kReverbCombs, net.combState);
    *net.lowCutState = h;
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
    for (int side = 0; side < 2; ++side) {
        Network net{};
        for (int k = 0; k < kReverbLinesPerSide; ++k) net.lines[k] = lines + lineOffset(side, k);
        net.lengths = kLengths[side];
        net.positions = positions + side * kReverbLinesPerSide;
        net.combState = combState + side * kReverbCombs;
        net.lowCutState = lowCutState + side;
        runNetwork(*this, net, bus, masterMix + side, n);
    }
    // The tail has decayed below the normal range: drop it entirely, so the
    // filters never run on subnormal numbers.
    if (std::fetestexcept(FE_UNDERFLOW)) clear();
}
