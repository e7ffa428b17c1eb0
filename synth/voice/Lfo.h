// Control-rate LFO: saw, triangle, square, sine and sample-and-hold.
#pragma once

#include <cstdint>

struct Lfo {
    float out = 0.0f;
    uint32_t phase = 0;
    uint32_t randomSeed = 0;
    uint32_t lastPhase = 0;

    void init(uint32_t seed);
    void setParams(const float* p);
    void noteOn();
    void tick();
};
