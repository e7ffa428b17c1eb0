// Control-rate LFO: a 32-bit phase accumulator with saw, triangle, square,
// sine and sample-and-hold shapes, key sync, a one-shot mode and three
// polarities. Steps once per control frame.
#pragma once

#include "synth/Dsp.h"

#include <cstdint>

struct Lfo {
    enum Shape : int32_t { Saw = 0, Triangle = 1, Square = 2, Sine = 3, SampleAndHold = 4 };
    enum Polarity : int32_t { Positive = 0, Negative = 1, Bipolar = 2 };  // any other value: positive

    int32_t shape = Saw;  // low three bits; 5 to 7 have no shape and output 0
    int32_t keySync = 0;
    int32_t oneShot = 0;
    uint32_t rate = 0;        // phase step per frame, 2^32 per cycle
    uint32_t phase = 0;
    uint32_t startPhase = 0;
    float scale = 0.0f;
    float offset = 0.0f;
    uint32_t randomSeed = 0;
    uint32_t lastPhase = 0;

    dsp::ParamMemo<7> memo;  // the parameters of the last setParams

    // What the last tick's output is made of: few LFOs are read by a route,
    // so the shape value (a sine, say) is worked out only when one is.
    struct Output {
        int32_t shape = Saw;  // low three bits of the shape at that tick
        uint32_t word = 0;    // the phase it read; for sample-and-hold, the generator's state
        float scale = 0.0f;
        float offset = 0.0f;
        // Shape value x scale + offset (0 for the shapes 5 to 7).
        float value() const;
    } last;

    void init(uint32_t seed);
    // p: shape, key sync, one-shot, rate, start phase, polarity, amount.
    void setParams(const float* p);
    void noteOn();
    void tick();
    // The last tick's output, the value the modulation matrix reads.
    float out() const { return last.value(); }
};
