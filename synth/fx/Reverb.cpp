#include "synth/fx/Reverb.h"

// Least body until the reverb is built: silent.
void Reverb::init() {}
void Reverb::clear() {}
void Reverb::setParams(const float*, const RateConstants&) {}
void Reverb::render(const float*, float*, int) {}
