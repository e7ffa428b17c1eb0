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
    // The states in locals: the stores into the mix could otherwise reach them.
    const float low = lowCoef, high = highCoef;
    const bool highCutOn = high != 1.0f;
    float lowL = lowState[0], lowR = lowState[1], highL = highState[0], highR = highState[1];
    for (int i = 0; i < n; ++i) {
        float* frame = masterMix + 2 * i;
        // The low-cut output uses the state from before its update.
        const float dL = frame[0] - lowL;
        const float dR = frame[1] - lowR;
        lowL = lowL + dL * low;
        lowR = lowR + dR * low;
        if (highCutOn) {
            highL = highL + (dL - highL) * high;
            highR = highR + (dR - highR) * high;
            frame[0] = highL;
            frame[1] = highR;
        } else {
            frame[0] = dL;
            frame[1] = dR;
        }
    }
    lowState[0] = lowL;
    lowState[1] = lowR;
    highState[0] = highL;
    highState[1] = highR;
}

void MasterCut::clear() {
    lowState[0] = lowState[1] = 0.0f;
    highState[0] = highState[1] = 0.0f;
}
