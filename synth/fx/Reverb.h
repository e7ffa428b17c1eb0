// Stereo reverb on the mono reverb send.
#pragma once

#include <cstdint>

#include "synth/RateConstants.h"

struct Reverb {
    void init();
    void clear();
    void setParams(const float* g, const RateConstants& rc);
    // Reads n samples of the send bus, adds its output into the stereo mix.
    void render(const float* bus, float* masterMix, int n);
};
