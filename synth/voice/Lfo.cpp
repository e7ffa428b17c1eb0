#include "synth/voice/Lfo.h"

// Least body until the LFO is built: output 0.
void Lfo::init(uint32_t seed) { phase = 0; lastPhase = 0; randomSeed = seed; }
void Lfo::setParams(const float*) {}
void Lfo::noteOn() {}
void Lfo::tick() {}
