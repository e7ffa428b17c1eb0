#include "synth/SynthEngine.h"

#include <algorithm>
#include <cstring>

#include "synth/Dsp.h"
#include "synth/FpEnvironment.h"
#include "synth/Patch.h"
#include "synth/voice/FilterLanes.h"

namespace {
constexpr uint8_t kControllerVolumeReset = 127;
constexpr int32_t kChorusMask = kChorusLineLength - 1;
constexpr int32_t kGlobalDelayMask = kGlobalDelayLineLength - 1;
}  // namespace

bool sampleRateFits(int32_t rate) {
    if (rate < 1) return false;
    return makeRateConstants(rate).frameLength <= kMaxFrameLength;
}

EngineResult SynthEngine::init(const uint8_t* bank, int32_t rate) {
    if (!sampleRateFits(rate)) return EngineResult::RateUnsupported;
    speech.setSampleRate(rate);
    // Every record in the block is plain data (asserted in the header).
    std::memset(static_cast<void*>(static_cast<EngineState*>(this)), 0, sizeof(EngineState));
    seeds.restart();
    sampleRate = rate;
    rates = makeRateConstants(rate);
    setBank(bank);
    for (int v = 0; v < kVoiceCount; ++v) {
        voices[v].init(seeds);
        voiceChannel[v] = kVoiceFree;
    }
    for (int c = 0; c < kChannelCount; ++c) {
        channelControls[c][7] = kControllerVolumeReset;
        channels[c].chorus.attach(chorusLines[c][0], chorusLines[c][1], kChorusMask);
        channels[c].init();
    }
    reverb.init();
    globalDelay.attach(globalDelayLines[0], globalDelayLines[1], kGlobalDelayMask);
    globalDelay.init();
    speech.init();
    masterCompressor.init();
    return EngineResult::Ok;
}

void SynthEngine::setBank(const uint8_t* bank) {
    patchBank = bank;
    programCount = Patch::programCount(bank);
}

const uint8_t* SynthEngine::channelPatch(int channel) const {
    return Patch::find(patchBank, programCount, channelControls[channel][0]);
}

void SynthEngine::applyPatchToVoice(int v) {
    const int ch = voiceChannel[v];
    if (ch == kVoiceFree) return;
    Patch::applyToVoice(channelPatch(ch), channelControls[ch], voices[v], voiceParams[v], rates);
}

void SynthEngine::applyPatchToChannel(int c) {
    Patch::applyToChannel(channelPatch(c), channelControls[c], channels[c], channelParams[c], rates);
}

void SynthEngine::copyFrom(const SynthEngine& other) {
    *this = other;
    for (int c = 0; c < kChannelCount; ++c)
        channels[c].chorus.attach(chorusLines[c][0], chorusLines[c][1], kChorusMask);
    globalDelay.attach(globalDelayLines[0], globalDelayLines[1], kGlobalDelayMask);
}

void SynthEngine::render(float* out, uint32_t count, float* outRight, int add) {
    FpEnvironmentGuard fpGuard;
    const int frameLength = rates.frameLength;
    while (count > 0) {
        if (samplesLeft == 0) {
            for (int v = 0; v < kVoiceCount; ++v) {
                if (voiceChannel[v] == kVoiceFree) continue;
                applyPatchToVoice(v);
                voices[v].update();
                if (voices[v].env[0].stage == Envelope::Off) voiceChannel[v] = kVoiceFree;
            }
            for (int c = 0; c < kChannelCount; ++c) applyPatchToChannel(c);
            speech.update();
            samplesLeft = frameLength;
            renderFrame(frameLength);
        }
        const uint32_t n = std::min<uint32_t>(count, uint32_t(samplesLeft));
        const float* src = masterMix + 2 * (frameLength - samplesLeft);
        count -= n;
        samplesLeft -= int32_t(n);
        if (outRight == nullptr) {
            std::memcpy(out, src, 2 * n * sizeof(float));
            out += 2 * n;
        } else {
            for (uint32_t i = 0; i < n; ++i) {
                if (add) {
                    out[i] += src[2 * i];
                    outRight[i] += src[2 * i + 1];
                } else {
                    out[i] = src[2 * i];
                    outRight[i] = src[2 * i + 1];
                }
            }
            out += n;
            outRight += n;
        }
    }
}

void SynthEngine::renderFrame(int n) {
    std::fill(masterMix, masterMix + 2 * n, 0.0f);
    std::fill(reverbSendBus, reverbSendBus + n, 0.0f);
    std::fill(delaySendBus, delaySendBus + n, 0.0f);
    const MixBuses buses{masterMix, reverbSendBus, delaySendBus, compressorScratch};
    // The oscillators of every sounding voice, then all their filters side by
    // side, then their shapers' filters likewise; each voice's output then
    // goes into its channel in index order.
    FilterJob firstFilters[2 * kVoiceCount], secondFilters[kVoiceCount];
    int firstCount = 0, secondCount = 0;
    for (int v = 0; v < kVoiceCount; ++v) {
        if (voiceChannel[v] == kVoiceFree) continue;
        voices[v].renderOscillators(voiceScratch[v], n);
        voices[v].addFilterJobs(voiceScratch[v], firstFilters, firstCount, secondFilters, secondCount);
    }
    renderFilterLanes(firstFilters, firstCount, n);
    renderFilterLanes(secondFilters, secondCount, n);
    FilterJob shaperFilters[kVoiceCount];
    int shaperCount = 0;
    for (int v = 0; v < kVoiceCount; ++v)
        if (voiceChannel[v] != kVoiceFree) voices[v].mixFilters(voiceScratch[v], n, shaperFilters, shaperCount);
    renderFilterLanes(shaperFilters, shaperCount, n);
    bool ranAway = false;
    for (int c = 0; c < kChannelCount; ++c) {
        bool holdsVoice = false;
        for (int v = 0; v < kVoiceCount && !holdsVoice; ++v) holdsVoice = voiceChannel[v] == c;
        if (!holdsVoice) continue;
        std::fill(channelBuffer, channelBuffer + 2 * n, 0.0f);
        for (int v = 0; v < kVoiceCount; ++v) {
            if (voiceChannel[v] != c || voices[v].renderOutput(voiceScratch[v], channelBuffer, n)) continue;
            silenceVoice(v);
            ranAway = true;
        }
        if (c == kSpeechChannel) speech.render(channelBuffer, n);
        bool tame;
        if (channelMask >> c & 1u) {
            tame = channels[c].render(channelBuffer, n, buses);
        } else {
            std::fill(discardMix, discardMix + 2 * n, 0.0f);
            std::fill(discardSend[0], discardSend[0] + n, 0.0f);
            std::fill(discardSend[1], discardSend[1] + n, 0.0f);
            tame = channels[c].render(channelBuffer, n, {discardMix, discardSend[0], discardSend[1], compressorScratch});
        }
        if (!tame) {
            channels[c].reset();
            ranAway = true;
        }
    }
    // The shared effects hold what the unit sent them while it grew.
    if (ranAway) clearSharedEffects();
    reverb.render(reverbSendBus, masterMix, n);
    globalDelay.renderSend(delaySendBus, masterMix, n);
    masterCut.render(masterMix, n);
    masterCompressor.render(masterMix, n, compressorScratch);
    if (!dsp::allTame(masterMix, 2 * n)) {
        std::fill(masterMix, masterMix + 2 * n, 0.0f);
        clearSharedEffects();
    }
}

// A unit whose signal has run away (or gone infinite or NaN) stays so, as
// its filters and lines feed back, and through the shared effects it would
// take the whole song with it. Voices and strips test their own output once
// per frame and add nothing when it is not tame; the engine then clears that
// unit and the shared effects that took its signal while it grew, and the
// master section watches itself the same way.
void SynthEngine::silenceVoice(int v) {
    voiceChannel[v] = kVoiceFree;
    voices[v].init(seeds);
    voices[v].amp = 0.0f;
    voices[v].ampStep = 0.0f;
}

void SynthEngine::clearSharedEffects() {
    reverb.clear();
    globalDelay.init();
    masterCut.clear();
    masterCompressor.clear();
}

void SynthEngine::getVoiceCounts(uint32_t out[kChannelCount + 1]) const {
    std::fill(out, out + kChannelCount + 1, 0u);
    for (int v = 0; v < kVoiceCount; ++v) {
        if (voiceChannel[v] == kVoiceFree) continue;
        ++out[voiceChannel[v]];
        ++out[kChannelCount];
    }
}

void SynthEngine::getChannelPrograms(uint32_t out[kChannelCount]) const {
    for (int c = 0; c < kChannelCount; ++c) out[c] = channelControls[c][0];
}
