// The global parameter block: the master section's 22 values.
#pragma once

#include <cstdint>

constexpr int kGlobalParamCount = 22;

// Where each unit's parameters lie in the block.
constexpr int kReverbParams = 0;
constexpr int kDelayParams = 4;
constexpr int kMasterLowCut = 11;
constexpr int kMasterHighCut = 12;
constexpr int kMasterCompressorParams = 13;

// A global parameter block that leaves the master section out of the way: the
// delay, the high cut and the compressor off, no reverb input.
constexpr uint8_t kNeutralGlobalBlock[kGlobalParamCount] = {
    64, 64, 0, 0,                // reverb time, brightness, low cut, input level
    64, 64, 0, 0, 0, 0, 64,      // delay mix (off), feedback, times, LFO rate, depth, phase
    0, 127,                      // master low cut (DC blocker), high cut (off)
    0, 0, 0, 0, 0, 0, 0, 0, 0};  // compressor off
