#include "synth/fx/MasterCut.h"

namespace {
constexpr float kStep = 0.0078125f;  // 1/128
}

void MasterCut::setParams(float lowCut, float highCut, const RateConstants&) {
    // Low cut 0 gives 1/16384, a DC blocker with its corner near 0.43 Hz;
    // high cut 127 gives exactly 1, which switches the high cut off.
    const float low = (lowCut + 1.0f) * kStep;
    const float high = (highCut + 1.0f) * kStep;
    lowCoef = low * low;
    highCoef = high * high;
}

void MasterCut::render(float* masterMix, int n) {
    const bool highCutOn = highCoef != 1.0f;
    for (int i = 0; i < n; ++i) {
        for (int side = 0; side < 2; ++side) {
            float& x = masterMix[2 * i + side];
            // The low-cut output uses the state from before its update.
            const float d = x - lowState[side];
            lowState[side] = lowState[side] + d * lowCoef;
            if (highCutOn) {
                highState[side] = highState[side] + (d - highState[side]) * highCoef;
                x = highState[side];
            } else {
                x = d;
            }
        }
    }
}

void MasterCut::clear() {
    lowState[0] = lowState[1] = 0.0f;
    highState[0] = highState[1] = 0.0f;
}
