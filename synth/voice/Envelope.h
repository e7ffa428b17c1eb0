// Five-stage control-rate envelope on a level scale of 0 to 128: a linear
// attack, exponential decay and release, and a sustain stage with its own
// per-frame factor, so a held note can fade out, hold or swell.
#pragma once

#include "synth/Dsp.h"

#include <cstdint>

struct Envelope {
    enum Stage : int32_t { Off = 0, Attack = 1, Decay = 2, Sustain = 3, Release = 4 };

    float out = 0.0f;  // level x gain: what the matrix and the amplifier read
    int32_t stage = Off;
    float level = 0.0f;
    float attackStep = 0.0f;     // level added per frame
    float decayFactor = 0.0f;    // level factor per frame
    float sustainLevel = 0.0f;
    float sustainFactor = 0.0f;  // 1 holds, below fades, above swells
    float releaseFactor = 0.0f;
    float outGain = 0.0f;

    dsp::ParamMemo<6> memo;  // the parameters of the last setParams

    void init();
    // p: attack, decay, sustain, sustain time, release, gain.
    void setParams(const float* p);
    // One control frame; a stage change caused by the gate steps the new
    // stage within the same tick.
    void tick(int32_t gate);

private:
    void stepAttack();
    void stepDecay();
    void stepSustain();
    void stepRelease();
};
