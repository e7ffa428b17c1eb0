// One of a voice's three oscillators: triangle/saw, pulse, sine, noise, FM, ring.
#pragma once

#include <cstdint>

#include "synth/RateConstants.h"

struct Oscillator {
    float noteValue = 0.0f;  // note + voice transpose
    uint32_t phase = 0;
    uint32_t noiseSeed = 0;

    void init(uint32_t seed);
    void setParams(const float* p, const RateConstants& rc);
    void setPitch(const RateConstants& rc);
    void render(float* buffer, int n);
};
