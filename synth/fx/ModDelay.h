// Modulated stereo delay line: each channel's chorus/flanger and the global
// delay. A triangle LFO from the phase bits sweeps the read position, linear
// interpolation between neighbours, feedback into the line.
#pragma once

#include <cstdint>

#include "synth/Dsp.h"
#include "synth/RateConstants.h"

constexpr int kModDelayParamCount = 7;

struct MasterCut;

struct ModDelay {
    float* bufferLeft = nullptr;   // attached lines of mask + 1 floats
    float* bufferRight = nullptr;
    int32_t mask = 0;              // line length minus one (a power of two minus one)
    int32_t writePos = 0;
    int32_t baseLeft = 0;          // fixed part of each side's delay, samples
    int32_t baseRight = 0;
    uint32_t phase = 0;            // LFO phase, 2^32 units a cycle
    uint32_t increment = 0;        // LFO phase advance per sample
    uint32_t rightPhaseOffset = 0;
    int32_t depth = 0;             // LFO sweep in whole samples
    float feedback = 0.0f;
    float dry = 0.0f;
    float wet = 0.0f;              // exactly 0 switches the unit off
    dsp::ParamMemo<kModDelayParamCount> memo;  // the parameters of the last setParams
    // Zero while both lines are all +0 (after init, until input arrives, and
    // again once a whole line length of +0 has been written): a frame of
    // silence then moves only the phase and the write position, and the
    // render skips the lines.
    int32_t sounding = 0;
    int32_t quietSamples = 0;  // +0 written to both lines since the last other value

    void attach(float* leftLine, float* rightLine, int32_t indexMask) {
        bufferLeft = leftLine; bufferRight = rightLine; mask = indexMask;
        memo = {};  // the base-delay step follows the mask
    }
    void init();
    // p: mix, feedback, left delay, right delay, LFO rate, LFO depth, LFO stereo phase.
    void setParams(const float* p, const RateConstants& rc);
    // Replaces each interleaved stereo frame by the unit's output.
    void renderInsert(float* buffer, int n);
    // Feeds the mono bus into both sides and adds the delayed outputs into the mix.
    void renderSend(const float* bus, float* masterMix, int n);
    // renderSend, then the cut on the mix, each frame as soon as its sum is made.
    void renderSend(const float* bus, float* masterMix, int n, MasterCut& cut);

private:
    // True when the unit is at rest and count input samples are +0: then
    // advances the phase and the write position by n samples, which is all a
    // render would change. Otherwise marks the unit sounding.
    bool restsOn(const float* input, int count, int n);
    // After a sounding render of n samples from write position start: counts
    // the +0 samples it wrote, and puts the unit at rest once they fill the lines.
    void countQuiet(uint32_t start, int n);
    // renderSend, then the cut (if any) on each frame of the mix once the
    // delay has added into it.
    void send(const float* bus, float* masterMix, int n, MasterCut* cut);
};
