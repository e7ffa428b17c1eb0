// 150 Hz low-shelf boost of a channel strip: the cookbook low shelf with
// slope 1, gain 2^(p / 64) below the corner, unity above. It can only boost.
#pragma once

#include <cstdint>

#include "synth/Dsp.h"
#include "synth/RateConstants.h"

struct BassShelf {
    int32_t enabled = 0;  // nearest integer to the parameter; 0 skips the stage
    float a1 = 0.0f;
    float a2 = 0.0f;
    float b0 = 0.0f;
    float b1 = 0.0f;
    float b2 = 0.0f;
    // Direct form I memory, [0] left and [1] right.
    float x1[2] = {0.0f, 0.0f};
    float x2[2] = {0.0f, 0.0f};
    float y1[2] = {0.0f, 0.0f};
    float y2[2] = {0.0f, 0.0f};
    dsp::ParamMemo<1> memo;  // the parameter of the last setParams

    void setParams(float p, const RateConstants& rc);
    // In place on n interleaved stereo frames, each side with its own memory.
    void render(float* buffer, int n);
    // render on count stages at once, each on its own buffer: two or more
    // that are on run side by side in vector lanes.
    static void renderSideBySide(BassShelf* const* stages, float* const* buffers, int count, int n);
};
