#include <cstdint>

#include "synth/SynthEngine.h"

namespace {
// Slots of the global parameter block.
constexpr int kReverbSlot = 0;
constexpr int kDelaySlot = 4;
constexpr int kLowCutSlot = 11;
constexpr int kHighCutSlot = 12;
constexpr int kCompressorSlot = 13;
}  // namespace

void SynthEngine::setGlobalParams(const uint8_t* block) {
    for (int i = 0; i < kGlobalParamCount; ++i) globalParams[i] = float(block[i]);
    reverb.setParams(globalParams + kReverbSlot, rates);
    globalDelay.setParams(globalParams + kDelaySlot, rates);
    masterCompressor.setParams(globalParams + kCompressorSlot, rates);
    masterCut.setParams(globalParams[kLowCutSlot], globalParams[kHighCutSlot], rates);
}
