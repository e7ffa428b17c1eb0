/*
 * Runs channel strips through their effects in place and adds the results into the shared buses.
 * Each strip passes through compressor and bass shelf, then shaper and chorus in either order, and
 * its output is judged before mixing. One strip takes the same path as many, as a batch of one.
 * Processing writes to the strips, their buffers and their scratch, while mixing accumulates into
 * memory that the strips share.
 */
#include "synth/fx/Channel.h"

#include <algorithm>
#include <cstring>

#include "synth/Dsp.h"

namespace {
constexpr float kLevelScale = 0.6f;
constexpr int kCompressorsAtOnce = 16;  // compressors and shelves handed to one call

}  // namespace

// Leaves the levels, the shelf and the compressor's delay line as they are; clearing those stage
// memories is left to reset.
void Channel::init() {
    inputs = {};
    shaper.init();
    chorus.init();
    compressor.init();
}

void Channel::reset() {
    // Every coefficient comes back with the next frame's setParams.
    inputs = {};
    // Replacing the whole shelf drops its coefficients and memo along with the filter memory, and
    // leaves it disabled until setParams runs.
    bass = BassShelf{};
    shaper.init();
    chorus.init();
    // Unlike init, this empties the line and the detector and returns the gains to 1. The
    // compressor's memo stays, so unchanged parameters need no rebuild.
    compressor.clear();
}

void Channel::setParams(const float* p, const RateConstants& rc) {
    // The gain comes first because both sends multiply by it: a level of 64 gives 0.5 * 0.6 = 0.3,
    // and a send of 64 then gives 0.3 * 0.3 = 0.09.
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
    // The buffer has been overwritten even when this fails; only the buses are spared.
    if (!process(buffer, n, buses.scratch)) return false;
    mixInto(buffer, n, buses);
    return true;
}

bool Channel::process(float* buffer, int n, float* scratch) {
    Channel* self = this;
    bool tame = false;
    processSideBySide(&self, &buffer, &scratch, &tame, 1, n);
    return tame;
}

void Channel::processSideBySide(Channel* const* strips, float* const* buffers, float* const* scratch, bool* tame,
                                int count, int n) {
    Compressor* compressors[kCompressorsAtOnce];
    // The pointer arrays hold one group, so 20 strips go as 16 and then 4.
    for (int first = 0; first < count; first += kCompressorsAtOnce) {
        const int size = std::min(count - first, kCompressorsAtOnce);
        for (int i = 0; i < size; ++i) compressors[i] = &strips[first + i]->compressor;
        Compressor::renderSideBySide(compressors, buffers + first, scratch + first, size, n);
        BassShelf* shelves[kCompressorsAtOnce];
        for (int i = 0; i < size; ++i) shelves[i] = &strips[first + i]->bass;
        BassShelf::renderSideBySide(shelves, buffers + first, size, n);
    }
    for (int i = 0; i < count; ++i) {
        Channel& strip = *strips[i];
        float* buffer = buffers[i];
        if (strip.chorusFirst == 0) {
            strip.shaper.renderStereo(buffer, n);
            strip.chorus.renderInsert(buffer, n);
        } else {
            strip.chorus.renderInsert(buffer, n);
            strip.shaper.renderStereo(buffer, n);
        }
        // Judged after the last stage, over 2n floats because each frame has two sides.
        tame[i] = dsp::allTame(buffer, 2 * n);
    }
}

void Channel::mixInto(const Levels& levels, const float* buffer, int n, const MixBuses& buses) {
    // Four frames at a time in SSE2 lanes, each lane doing what the one-frame
    // form below does; levels in locals, where the stores into the buses
    // cannot reach them.
    using Lanes = float __attribute__((vector_size(16)));
    constexpr int kWidth = 4;
    const float level = levels.gain, toReverb = levels.reverbSend, toDelay = levels.delaySend;
    // A send of exactly zero leaves its bus unread and unwritten.
    const bool reverbOn = toReverb != 0.0f, delayOn = toDelay != 0.0f;
    float* reverbBus = buses.reverbSend;
    float* delayBus = buses.delaySend;
    float* master = buses.masterMix;
    int i = 0;
    for (; i + kWidth <= n; i += kWidth) {
        Lanes a, b, r, d, m0, m1;
        // a takes frames i and i + 1 as L R L R, b the next two, so even lanes are left sides and
        // odd lanes right. The copies through memcpy need no 16-byte alignment.
        std::memcpy(&a, buffer + 2 * i, sizeof a);
        std::memcpy(&b, buffer + 2 * i + kWidth, sizeof b);
        // The sends take the sum of both sides, not their mean.
        const Lanes sum = __builtin_shufflevector(a, b, 0, 2, 4, 6) + __builtin_shufflevector(a, b, 1, 3, 5, 7);
        if (reverbOn) {
            std::memcpy(&r, reverbBus + i, sizeof r);
            r += sum * toReverb;
            std::memcpy(reverbBus + i, &r, sizeof r);
        }
        if (delayOn) {
            std::memcpy(&d, delayBus + i, sizeof d);
            d += sum * toDelay;
            std::memcpy(delayBus + i, &d, sizeof d);
        }
        std::memcpy(&m0, master + 2 * i, sizeof m0);
        std::memcpy(&m1, master + 2 * i + kWidth, sizeof m1);
        m0 += a * level;
        m1 += b * level;
        std::memcpy(master + 2 * i, &m0, sizeof m0);
        std::memcpy(master + 2 * i + kWidth, &m1, sizeof m1);
    }
    // The last n % 4 frames: with n = 10, the lanes cover eight and this loop two.
    for (; i < n; ++i) {
        const float l = buffer[2 * i], r = buffer[2 * i + 1];
        if (reverbOn) reverbBus[i] += (l + r) * toReverb;
        if (delayOn) delayBus[i] += (l + r) * toDelay;
        master[2 * i] += l * level;
        master[2 * i + 1] += r * level;
    }
}
