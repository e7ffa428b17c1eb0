#include "synth/fx/Compressor.h"

// Least body until the compressor is built: bypass.
void Compressor::init() { mode = 2; }
void Compressor::setParams(const float*, const RateConstants&) {}
void Compressor::render(float*, int, float*) {}
