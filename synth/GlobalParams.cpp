/*
 * Widens the block's bytes to floats kept in the engine, then hands each master unit its own
 * values along with the rates.
 */
#include <cstdint>

#include "synth/SynthEngine.h"

void SynthEngine::setGlobalParams(const uint8_t* block) {
    for (int i = 0; i < kGlobalParamCount; ++i) globalParams[i] = float(block[i]);
    reverb.setParams(globalParams + kReverbParams, rates);
    globalDelay.setParams(globalParams + kDelayParams, rates);
    masterCompressor.setParams(globalParams + kMasterCompressorParams, rates);
    masterCut.setParams(globalParams[kMasterLowCut], globalParams[kMasterHighCut], rates);
}
