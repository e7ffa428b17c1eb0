// Stereo reverb on the mono reverb send: per side four damped feedback combs
// in parallel, two allpasses in series and a one-pole low cut. No dry path.
// Once its tail decays into the subnormal range it clears itself.
#pragma once

#include <cstdint>

#include "synth/RateConstants.h"

constexpr int kReverbParamCount = 4;
constexpr int kReverbCombs = 4;
constexpr int kReverbAllpasses = 2;
constexpr int kReverbLinesPerSide = kReverbCombs + kReverbAllpasses;
constexpr int kReverbLineTotal = 13949;  // the twelve lines' lengths added up

struct Reverb {
    float combGain[kReverbCombs] = {};       // shared by both sides
    float allpassGain[kReverbAllpasses] = {};
    float inputGain = 0.0f;
    float damping = 0.0f;   // one-pole coefficient in every comb, 1 = no damping
    float lowCut = 0.0f;    // one-pole coefficient of the output low cut, 0 = none
    // Left combs 1-4, left allpasses 1-2, then the same on the right.
    int32_t positions[2 * kReverbLinesPerSide] = {};
    float combState[2 * kReverbCombs] = {};  // left combs, then right combs
    float lowCutState[2] = {};
    // Zero while every line and state is +0 (after init and clear, until input
    // arrives): a frame of silence then changes only the positions, and
    // render skips the networks.
    int32_t sounding = 0;
    float lines[kReverbLineTotal];           // the twelve lines, in the order of positions

    void init();
    // Zeroes the positions, the filter states and the lines; keeps the coefficients.
    void clear();
    // g: reverb time, brightness, low cut, input level.
    void setParams(const float* g, const RateConstants& rc);
    // Reads n samples of the send bus, adds its output into the stereo mix.
    void render(const float* bus, float* masterMix, int n);
};
