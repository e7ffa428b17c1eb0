#include <cstdint>

#include "synth/SynthEngine.h"

// Least body until the master section is built: loads the 22 parameters.
void SynthEngine::setGlobalParams(const uint8_t* block) {
    for (int i = 0; i < kGlobalParamCount; ++i) globalParams[i] = float(block[i]);
}
