// Master low cut (always on) and switchable high cut: one-pole filters on
// the stereo mix, in place.
#pragma once

#include "synth/RateConstants.h"

struct MasterCut {
    float lowCoef = 0.0f;
    float lowState[2] = {0.0f, 0.0f};   // left, right
    float highCoef = 0.0f;              // exactly 1 bypasses the high cut
    float highState[2] = {0.0f, 0.0f};

    // Global parameters 11 (low cut) and 12 (high cut); independent of the rate.
    void setParams(float lowCut, float highCut, const RateConstants& rc);
    void render(float* masterMix, int n);
    // Forgets the signal; the coefficients stay.
    void clear();
};
