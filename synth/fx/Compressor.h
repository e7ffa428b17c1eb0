// Look-ahead compressor with peak and RMS detectors, linked or per side.
#pragma once

#include <cstdint>

#include "synth/RateConstants.h"

struct Compressor {
    int32_t mode = 0;

    void init();
    void setParams(const float* p, const RateConstants& rc);
    // In place on n interleaved stereo frames; scratch holds 2 x 280 floats.
    void render(float* buffer, int n, float* scratch);
};
