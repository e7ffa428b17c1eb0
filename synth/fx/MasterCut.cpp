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
    Lanes lanes(*this);
    lanes.frames(masterMix, n);
    lanes.store();
}

void MasterCut::clear() {
    lowState[0] = lowState[1] = 0.0f;
    highState[0] = highState[1] = 0.0f;
}
