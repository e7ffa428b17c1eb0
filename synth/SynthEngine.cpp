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
    const WorkSplit split = workSplit;
    *this = other;
    workSplit = split;
    for (int c = 0; c < kChannelCount; ++c)
        channels[c].chorus.attach(chorusLines[c][0], chorusLines[c][1], kChorusMask);
    globalDelay.attach(globalDelayLines[0], globalDelayLines[1], kGlobalDelayMask);
}

void SynthEngine::render(float* out, uint32_t count, float* outRight, int add) {
    FpEnvironmentGuard fpGuard;
    const int frameLength = rates.frameLength;
    while (count > 0) {
        if (samplesLeft == 0) {
            // The speech synthesizer's step depends on nothing the voices and
            // channels do; their updates run in the frame's first pieces.
            speech.update();
            samplesLeft = frameLength;
            boundaryPending = true;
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

// Channels go to pieces so that each piece has about as many voices to
// render: the busiest channel first, each to the piece with the fewest voices
// so far. The split changes nothing in the output, only who does the work.
void SynthEngine::planPieces() {
    int voicesOn[kChannelCount] = {};
    for (int v = 0; v < kVoiceCount; ++v)
        if (voiceChannel[v] != kVoiceFree) ++voicesOn[voiceChannel[v]];
    int busyChannels = 0;
    for (int c = 0; c < kChannelCount; ++c) busyChannels += voicesOn[c] > 0;
    // No more pieces than channels with something to render.
    pieceCount = std::clamp(workSplit.width, 1, std::max(busyChannels, 1));
    // An insertion sort: stable, and it allocates nothing on the audio thread.
    int order[kChannelCount];
    for (int c = 0; c < kChannelCount; ++c) {
        int at = c;
        for (; at > 0 && voicesOn[order[at - 1]] < voicesOn[c]; --at) order[at] = order[at - 1];
        order[at] = c;
    }
    int load[kChannelCount] = {};
    int pieceOf[kChannelCount];
    for (int k = 0; k < pieceCount; ++k) pieceChannelCount[k] = pieceVoiceCount[k] = 0;
    for (int c : order) {
        const int k = int(std::min_element(load, load + pieceCount) - load);
        load[k] += voicesOn[c];
        pieceOf[c] = k;
        pieceChannels[k][pieceChannelCount[k]++] = c;
    }
    for (int v = 0; v < kVoiceCount; ++v) {
        if (voiceChannel[v] == kVoiceFree) continue;
        const int k = pieceOf[voiceChannel[v]];
        pieceVoices[k][pieceVoiceCount[k]++] = v;
    }
}

// One piece of a frame: its channels and their voices, on their own. At a
// frame boundary first the patch and modulation of each (and of each voice
// the envelopes and LFOs, freeing a voice whose envelope 1 has ended). Then
// the sounding voices' noise side by side, their oscillators, all their
// filters side by side, their
// shapers' filters likewise, their amplitude ramps likewise, and each voice's
// output added into its channel's buffer in index order (those that ran away
// add nothing); then each channel that holds a voice: the speech on channel
// 15, and the strip.
void SynthEngine::renderPiece(void* engine, int k) {
    FpEnvironmentGuard fpGuard;
    auto& e = *static_cast<SynthEngine*>(engine);
    const int n = e.pieceFrameLength;
    const int* channelsOf = e.pieceChannels[k];
    const int channelCount = e.pieceChannelCount[k];
    // Only the piece's own voices are looked at: other pieces may be freeing theirs.
    int* voiceList = e.pieceVoices[k];
    int voiceCount = e.pieceVoiceCount[k];
    if (e.boundaryPending) {
        for (int i = 0; i < voiceCount; ++i) {
            const int v = voiceList[i];
            e.applyPatchToVoice(v);
            e.voices[v].update();
            if (e.voices[v].env[0].stage == Envelope::Off) e.voiceChannel[v] = kVoiceFree;
        }
        for (int i = 0; i < channelCount; ++i) e.applyPatchToChannel(channelsOf[i]);
        int still = 0;
        for (int i = 0; i < voiceCount; ++i)
            if (e.voiceChannel[voiceList[i]] != kVoiceFree) voiceList[still++] = voiceList[i];
        voiceCount = still;
    }

    Oscillator* noisy[3 * kVoiceCount];
    float* noise[3 * kVoiceCount];
    int noisyCount = 0;
    for (int i = 0; i < voiceCount; ++i) {
        const int v = voiceList[i];
        e.voices[v].addNoiseJobs(e.voiceScratch[v], noisy, noise, noisyCount);
    }
    Oscillator::renderNoiseLanes(noisy, noise, noisyCount, n);
    FilterJob firstFilters[2 * kVoiceCount], secondFilters[kVoiceCount], shaperFilters[kVoiceCount];
    int firstCount = 0, secondCount = 0, shaperCount = 0;
    for (int i = 0; i < voiceCount; ++i) {
        const int v = voiceList[i];
        e.voices[v].renderOscillators(e.voiceScratch[v], n);
        e.voices[v].addFilterJobs(e.voiceScratch[v], firstFilters, firstCount, secondFilters, secondCount);
    }
    renderFilterLanes(firstFilters, firstCount, n);
    renderFilterLanes(secondFilters, secondCount, n);
    for (int i = 0; i < voiceCount; ++i) {
        const int v = voiceList[i];
        e.voices[v].mixFilters(e.voiceScratch[v], n, shaperFilters, shaperCount);
    }
    renderFilterLanes(shaperFilters, shaperCount, n);
    // Each voice adds its output into its channel's buffer, in index order.
    for (int i = 0; i < channelCount; ++i) e.channelHeld[channelsOf[i]] = false;
    Voice* sounding[kVoiceCount];
    VoiceScratch* scratchOf[kVoiceCount];
    for (int i = 0; i < voiceCount; ++i) {
        const int v = voiceList[i];
        sounding[i] = &e.voices[v];
        scratchOf[i] = &e.voiceScratch[v];
        e.channelHeld[e.voiceChannel[v]] = true;
    }
    for (int i = 0; i < channelCount; ++i) {
        const int c = channelsOf[i];
        if (e.channelHeld[c]) std::fill(e.channelBuffers[c], e.channelBuffers[c] + 2 * n, 0.0f);
    }
    Voice::rampGains(sounding, scratchOf, voiceCount, n);
    for (int i = 0; i < voiceCount; ++i) {
        const int v = voiceList[i];
        e.voiceTame[v] = e.voices[v].renderOutput(e.voiceScratch[v], e.channelBuffers[e.voiceChannel[v]], n);
    }

    for (int i = 0; i < channelCount; ++i) {
        const int c = channelsOf[i];
        if (!e.channelHeld[c]) continue;
        float* buffer = e.channelBuffers[c];
        if (c == kSpeechChannel) e.speech.render(buffer, n);
        e.channelTame[c] = e.channels[c].process(buffer, n, e.channelScratch[c]);
    }
}

void SynthEngine::renderFrame(int n) {
    std::fill(masterMix, masterMix + 2 * n, 0.0f);
    std::fill(reverbSendBus, reverbSendBus + n, 0.0f);
    std::fill(delaySendBus, delaySendBus + n, 0.0f);
    pieceFrameLength = n;
    planPieces();
    if (workSplit.run && pieceCount > 1) {
        workSplit.run(workSplit.context, pieceCount, &SynthEngine::renderPiece, this);
    } else {
        for (int k = 0; k < pieceCount; ++k) renderPiece(this, k);
    }
    boundaryPending = false;
    // In channel order, each voice's order within it: the runaways silenced
    // (drawing their new seeds in that order), the strips added into the mix.
    const MixBuses buses{masterMix, reverbSendBus, delaySendBus, compressorScratch};
    bool ranAway = false;
    for (int c = 0; c < kChannelCount; ++c) {
        if (!channelHeld[c]) continue;
        for (int v = 0; v < kVoiceCount; ++v) {
            if (voiceChannel[v] != c || voiceTame[v]) continue;
            silenceVoice(v);
            ranAway = true;
        }
        if (!channelTame[c]) {
            channels[c].reset();
            ranAway = true;
        } else if (channelMask >> c & 1u) {
            // A muted channel runs its strip but adds nothing.
            channels[c].mixInto(channelBuffers[c], n, buses);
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
