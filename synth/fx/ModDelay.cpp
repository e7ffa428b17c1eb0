#include "synth/fx/ModDelay.h"

#include <algorithm>

// Least body until the delay is built: clears its lines, adds nothing.
void ModDelay::init() {
    writePos = 0;
    phase = 0;
    if (left) std::fill(left, left + mask + 1, 0.0f);
    if (right) std::fill(right, right + mask + 1, 0.0f);
}
void ModDelay::setParams(const float*, const RateConstants&) {}
void ModDelay::renderInsert(float*, int) {}
void ModDelay::renderSend(const float*, float*, int) {}
