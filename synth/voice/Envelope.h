// Five-stage control-rate envelope: off, attack, decay, sustain, release.
#pragma once

#include <cstdint>

struct Envelope {
    enum Stage : int32_t { Off = 0, Attack = 1, Decay = 2, Sustain = 3, Release = 4 };

    float out = 0.0f;  // level x gain: what the matrix and the amplifier read
    int32_t stage = Off;
    float level = 0.0f;

    void init();
    void setParams(const float* p);
    void tick(int32_t gate);
};
