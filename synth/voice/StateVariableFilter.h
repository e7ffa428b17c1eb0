// Two-pass state-variable filter used by the voices and by the shaper.
#pragma once

#include <cstdint>

#include "synth/RateConstants.h"

struct StateVariableFilter {
    int32_t mode = 0;
    float cutoff = 0.0f;
    float damping = 0.0f;
    float low = 0.0f;
    float band = 0.0f;
    int32_t stride = 1;

    void init();
    void setParams(const float* p, const RateConstants& rc);
    void render(const float* source, float* destination, int n);
};
