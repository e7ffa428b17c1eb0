// 150 Hz low-shelf boost of a channel strip.
#pragma once

#include <cstdint>

#include "synth/RateConstants.h"

struct BassShelf {
    int32_t enabled = 0;

    void setParams(float p, const RateConstants& rc);
    void render(float* buffer, int n);
};
