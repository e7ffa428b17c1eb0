#include "synth/RateConstants.h"

#include <cmath>

RateConstants makeRateConstants(int32_t sampleRate) {
    constexpr double kTwoPi = 6.283185307179586;
    RateConstants rc;
    const float rate = float(sampleRate);
    rc.sampleRate = sampleRate;
    rc.phaseStep60 = 261.6255798339844f * 2147483648.0f / rate;
    rc.rateRatio = 44100.0f / rate;
    rc.sin150 = float(std::sin(kTwoPi * 150.0 / sampleRate));
    rc.cos150 = float(std::cos(kTwoPi * 150.0 / sampleRate));
    rc.frameLength = int32_t(std::nearbyintf(128.0f * rate / 44100.0f + 0.5f));
    return rc;
}
