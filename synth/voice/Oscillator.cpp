#include "synth/voice/Oscillator.h"

// Least body until the oscillator modes are built: silent.
void Oscillator::init(uint32_t seed) { phase = 0; noiseSeed = seed; }
void Oscillator::setParams(const float*, const RateConstants& rc) { setPitch(rc); }
void Oscillator::setPitch(const RateConstants&) {}
void Oscillator::render(float*, int) {}
