#include "synth/fx/Channel.h"

// Least body until the strip is built: the dry signal at full level.
void Channel::init() {
    shaper.init();
    chorus.init();
    compressor.init();
}
void Channel::setParams(const float*, const RateConstants&) {}
void Channel::render(float* buffer, int n, const MixBuses& buses) {
    for (int i = 0; i < 2 * n; ++i) buses.masterMix[i] += buffer[i];
}
