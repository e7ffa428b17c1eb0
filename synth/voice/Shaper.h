// Waveshaper, bit crusher, sample-rate reducer and filter modes; mono in the
// voices, stereo in the channel strips.
#pragma once

#include <cstdint>

#include "synth/RateConstants.h"
#include "synth/voice/StateVariableFilter.h"

struct Shaper {
    int32_t mode = 0;
    StateVariableFilter filterA;
    StateVariableFilter filterB;

    void init();
    void setParams(const float* p, const RateConstants& rc);
    void renderMono(float* buffer, int n);
    void renderStereo(float* buffer, int n);
};
