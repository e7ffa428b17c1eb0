/*
 * Derives pitch, shelf and frame-length constants by dividing by the sample rate, which callers
 * must therefore keep above zero.
 */
#include "synth/RateConstants.h"

#include "synth/Elementary.h"

RateConstants makeRateConstants(int32_t sampleRate) {
    RateConstants rc;
    const float rate = float(sampleRate);
    rc.sampleRate = sampleRate;
    // One cycle spans 2^31 phase units, so 44100 gives about 12740060 per sample.
    rc.phaseStep60 = 261.6255798339844f * 2147483648.0f / rate;
    rc.rateRatio = float(kSongRate) / rate;
    rc.sin150 = float(dsp::sinDouble(dsp::kTwoPiDouble * 150.0 / sampleRate));
    rc.cos150 = float(dsp::cosDouble(dsp::kTwoPiDouble * 150.0 / sampleRate));
    rc.frameLength = dsp::roundToInt(128.0f * rate / float(kSongRate) + 0.5f);
    return rc;
}
