#include "synth/voice/StateVariableFilter.h"

// Least body until the filter is built: every mode passes the signal through.
void StateVariableFilter::init() { low = band = 0.0f; stride = 1; }
void StateVariableFilter::setParams(const float*, const RateConstants&) {}
void StateVariableFilter::render(const float* source, float* destination, int n) {
    for (int i = 0; i < n; ++i) destination[i * stride] = source[i * stride];
}
