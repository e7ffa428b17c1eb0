// Modulated stereo delay line: each channel's chorus/flanger and the global delay.
#pragma once

#include <cstdint>

#include "synth/RateConstants.h"

struct ModDelay {
    float* left = nullptr;   // attached lines of mask + 1 floats
    float* right = nullptr;
    int32_t mask = 0;
    int32_t writePos = 0;
    uint32_t phase = 0;

    void attach(float* leftLine, float* rightLine, int32_t indexMask) {
        left = leftLine; right = rightLine; mask = indexMask;
    }
    void init();
    void setParams(const float* p, const RateConstants& rc);
    // Replaces each interleaved stereo frame by the unit's output.
    void renderInsert(float* buffer, int n);
    // Feeds the mono bus into both sides and adds the delayed outputs into the mix.
    void renderSend(const float* bus, float* masterMix, int n);
};
