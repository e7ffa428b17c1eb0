#include "synth/fx/Channel.h"

#include "synth/Dsp.h"

namespace {
constexpr float kLevelScale = 0.6f;

}  // namespace

void Channel::init() {
    shaper.init();
    chorus.init();
    compressor.init();
}

void Channel::reset() {
    // Every coefficient comes back with the next frame's setParams.
    bass = BassShelf{};
    shaper.init();
    chorus.init();
    compressor.clear();
}

void Channel::setParams(const float* p, const RateConstants& rc) {
    gain = p[kLevel] / 128.0f * kLevelScale;
    // The sends are post-fader: they follow the channel level.
    reverbSend = p[kReverbSend] / 128.0f * kLevelScale * gain;
    delaySend = p[kDelaySend] / 128.0f * kLevelScale * gain;
    chorusFirst = dsp::roundToInt(p[kEffectOrder]);
    // The shaper itself takes a modulated mode beyond its ten as off.
    shaper.setParams(p + kShaperParams, rc);
    chorus.setParams(p + kChorusParams, rc);
    compressor.setParams(p + kCompressorParams, rc);
    bass.setParams(p[kBassBoost], rc);
}

bool Channel::render(float* buffer, int n, const MixBuses& buses) {
    if (!process(buffer, n, buses.scratch)) return false;
    mixInto(buffer, n, buses);
    return true;
}

bool Channel::process(float* buffer, int n, float* scratch) {
    compressor.render(buffer, n, scratch);
    bass.render(buffer, n);
    if (chorusFirst == 0) {
        shaper.renderStereo(buffer, n);
        chorus.renderInsert(buffer, n);
    } else {
        chorus.renderInsert(buffer, n);
        shaper.renderStereo(buffer, n);
    }
    return dsp::allTame(buffer, 2 * n);
}

void Channel::mixInto(const float* buffer, int n, const MixBuses& buses) const {
    // Levels in locals: the stores into the buses could otherwise reach them.
    const float level = gain, toReverb = reverbSend, toDelay = delaySend;
    // The sends take the sum of both sides, not their mean.
    if (toReverb != 0.0f) {
        float* bus = buses.reverbSend;
        for (int i = 0; i < n; ++i) bus[i] += (buffer[2 * i] + buffer[2 * i + 1]) * toReverb;
    }
    if (toDelay != 0.0f) {
        float* bus = buses.delaySend;
        for (int i = 0; i < n; ++i) bus[i] += (buffer[2 * i] + buffer[2 * i + 1]) * toDelay;
    }
    float* master = buses.masterMix;
    for (int i = 0; i < 2 * n; ++i) master[i] += buffer[i] * level;
}
