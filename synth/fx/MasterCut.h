// Master low and high cut on the stereo mix.
#pragma once

#include "synth/RateConstants.h"

struct MasterCut {
    void setParams(float lowCut, float highCut, const RateConstants& rc);
    void render(float* masterMix, int n);
};
