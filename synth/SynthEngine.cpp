#include "synth/SynthEngine.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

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
            if (!frameAhead) {
                beginFrame(frameLength);
                planPieces(false);
                runPieces();
                settleFrame();
            }
            frameAhead = false;
            samplesLeft = frameLength;
            if (count > uint32_t(frameLength)) {
                // The call goes on into the next frame and no event can come
                // between: its voices and strips render while this frame is
                // mixed, and the next boundary finds them done.
                beginFrame(frameLength);
                planPieces(true);
                runPieces();
                settleFrame();
                frameAhead = true;
            } else {
                mixFrame(frameLength, stripOutputs[stripSlot]);
            }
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

// The speech synthesizer's step depends on nothing the voices and channels
// do; their updates run in the frame's pieces.
void SynthEngine::beginFrame(int n) {
    speech.update();
    boundaryPending = true;
    pieceFrameLength = n;
}

// The channels go to sets, one for each thread at most: a set renders all
// its channels' voices side by side (their filters fill the vector lanes best
// when many run together) and then the strips (their compressors likewise),
// so that a voice's output is summed on the processor that made it. The
// heaviest channel first goes to the thread with the least work so far, and
// where several have as little, to the thread it ran on the frame before. The
// voices of each set take the work buffers after those of the sets before,
// so that the buffers mostly stay with their thread while the voices come
// and go. The split changes nothing in the output, only who does the work
// and when.
void SynthEngine::planPieces(bool withMix) {
    // Rough costs of the pieces' parts, in about a thousand cycles.
    constexpr int kVoiceWeight = 3, kStripWeight = 5, kSpeechWeight = 10, kMixWeight = 12, kIdleWeight = 1;
    pieceMix = withMix;
    stripSlot ^= 1;
    int voicesOn[kChannelCount] = {};
    std::fill(plannedVoices, plannedVoices + kChannelCount, 0u);
    for (int v = 0; v < kVoiceCount; ++v) {
        if (voiceChannel[v] == kVoiceFree) continue;
        ++voicesOn[voiceChannel[v]];
        plannedVoices[voiceChannel[v]] |= 1u << v;
    }
    auto weight = [&voicesOn](int c) {
        if (voicesOn[c] == 0) return kIdleWeight;
        return kStripWeight + kVoiceWeight * voicesOn[c] + (c == kSpeechChannel ? kSpeechWeight : 0);
    };
    // An insertion sort: stable, and it allocates nothing on the audio thread.
    int order[kChannelCount];
    int heldCount = 0;
    for (int c = 0; c < kChannelCount; ++c) {
        heldCount += voicesOn[c] > 0;
        int at = c;
        for (; at > 0 && weight(order[at - 1]) < weight(c); --at) order[at] = order[at - 1];
        order[at] = c;
    }
    const int width = workSplit.run ? std::clamp(workSplit.width, 1, kChannelCount) : 1;
    const int lanes = std::clamp(heldCount, 1, width);
    int load[kChannelCount] = {};
    int laneOf[kChannelCount];
    if (withMix) load[0] = kMixWeight;
    for (int c : order) {
        int lane = channelLane[c] < lanes ? channelLane[c] : 0;
        for (int l = 0; l < lanes; ++l)
            if (load[l] < load[lane]) lane = l;
        load[lane] += weight(c);
        laneOf[c] = channelLane[c] = lane;
    }

    // The plan: the mix, then the sets in lane order.
    int count = 0;
    if (withMix) pieceLanes[count++] = 0;
    setCount = 0;
    int placed = 0, slot = 0;
    for (int l = 0; l < lanes; ++l) {
        setStart[setCount] = placed;
        for (int c : order) {
            if (laneOf[c] != l) continue;
            setChannels[placed++] = c;
            for (uint32_t planned = plannedVoices[c]; planned != 0; planned &= planned - 1)
                voiceSlot[std::countr_zero(planned)] = slot++;
        }
        if (placed == setStart[setCount]) continue;
        pieceLanes[count++] = l;
        ++setCount;
    }
    setStart[setCount] = placed;
    std::fill(pieceWaits, pieceWaits + count, 0);
    std::fill(pieceFirstFollower, pieceFirstFollower + count + 1, 0);
    plan = {count, pieceWaits, pieceFirstFollower, nullptr, pieceLanes, &SynthEngine::renderPiece, this};
}

void SynthEngine::runPieces() {
    if (workSplit.run && workSplit.width > 1) {
        workSplit.run(workSplit.context, plan);
    } else {
        for (int k = 0; k < plan.count; ++k) renderPiece(this, k);
    }
    boundaryPending = false;
}

void SynthEngine::renderPiece(void* engine, int k) {
    FpPieceGuard fpGuard;
    auto& e = *static_cast<SynthEngine*>(engine);
    if (e.pieceMix) {
        if (k == 0) {
            e.mixFrame(e.pieceFrameLength, e.stripOutputs[e.stripSlot ^ 1]);
            return;
        }
        --k;
    }
    e.renderSet(k);
}

void SynthEngine::renderSet(int set) {
    const std::span members(setChannels + setStart[set], size_t(setStart[set + 1] - setStart[set]));
    uint32_t voiceSet = 0;
    for (int c : members) voiceSet |= plannedVoices[c];
    renderVoices(voiceSet);
    Channel* strips[kChannelCount];
    float* buffers[kChannelCount];
    float* scratch[kChannelCount];
    bool tame[kChannelCount];
    int held[kChannelCount];
    int heldCount = 0;
    StripOutput& out = stripOutputs[stripSlot];
    for (int c : members) {
        if (!gatherChannel(c, plannedVoices[c])) continue;
        strips[heldCount] = &channels[c];
        buffers[heldCount] = out.buffers[c];
        scratch[heldCount] = channelScratch[c];
        held[heldCount++] = c;
    }
    Channel::processSideBySide(strips, buffers, scratch, tame, heldCount, pieceFrameLength);
    for (int i = 0; i < heldCount; ++i) {
        out.tame[held[i]] = tame[i];
        out.levels[held[i]] = channels[held[i]].levels();
    }
}

// Voices side by side (bit v: voice v). At a frame boundary first the patch
// and modulation of each, its envelopes and LFOs, freeing a voice whose
// envelope 1 has ended. Then the sounding voices' noise side by side, their
// oscillators, all their filters and their shapers' filters side by side,
// their amplitude ramps likewise, and each voice's output.
void SynthEngine::renderVoices(uint32_t voiceSet) {
    const int n = pieceFrameLength;
    int voiceList[kVoiceCount];
    int voiceCount = 0;
    for (; voiceSet != 0; voiceSet &= voiceSet - 1) {
        const int v = std::countr_zero(voiceSet);
        if (boundaryPending) {
            applyPatchToVoice(v);
            voices[v].update();
            if (voices[v].env[0].stage == Envelope::Off) {
                voiceChannel[v] = kVoiceFree;
                continue;
            }
        }
        voiceList[voiceCount++] = v;
    }

    Oscillator* noisy[3 * kVoiceCount];
    float* noise[3 * kVoiceCount];
    int noisyCount = 0;
    for (int i = 0; i < voiceCount; ++i) {
        const int v = voiceList[i];
        voices[v].addNoiseJobs(voiceScratch[voiceSlot[v]], noisy, noise, noisyCount);
    }
    Oscillator::renderNoiseLanes(noisy, noise, noisyCount, n);
    FilterJob firstFilters[2 * kVoiceCount], secondFilters[kVoiceCount], shaperFilters[kVoiceCount];
    int firstCount = 0, secondCount = 0, shaperCount = 0;
    for (int i = 0; i < voiceCount; ++i) {
        const int v = voiceList[i];
        VoiceScratch& scratch = voiceScratch[voiceSlot[v]];
        voices[v].renderOscillators(scratch, n);
        voices[v].addFilterJobs(scratch, firstFilters, firstCount, secondFilters, secondCount,
                                shaperFilters, shaperCount);
    }
    const FilterStage stages[] = {
        {firstFilters, firstCount}, {secondFilters, secondCount}, {shaperFilters, shaperCount}};
    renderFilterLanes(stages, 3, n);
    for (int i = 0; i < voiceCount; ++i) {
        const int v = voiceList[i];
        voices[v].mixFilters(voiceScratch[voiceSlot[v]], n);
    }
    Voice* sounding[kVoiceCount];
    VoiceScratch* scratchOf[kVoiceCount];
    for (int i = 0; i < voiceCount; ++i) {
        sounding[i] = &voices[voiceList[i]];
        scratchOf[i] = &voiceScratch[voiceSlot[voiceList[i]]];
    }
    Voice::rampGains(sounding, scratchOf, voiceCount, n);
    for (int i = 0; i < voiceCount; ++i) {
        const int v = voiceList[i];
        voiceTame[v] = voices[v].storeOutput(voiceScratch[voiceSlot[v]], voiceOutput[voiceSlot[v]], n);
    }
}

// A channel, once its voices (bit v: voice v, planned) have rendered: at a
// frame boundary its patch and modulation; then, if it holds a voice, its
// voices' outputs in index order (those that ran away left out) and the
// speech on channel 15. True when it holds a voice.
bool SynthEngine::gatherChannel(int c, uint32_t planned) {
    const int n = pieceFrameLength;
    StripOutput& out = stripOutputs[stripSlot];
    if (boundaryPending) applyPatchToChannel(c);
    bool held = false, added = false;
    float* buffer = out.buffers[c];
    for (; planned != 0; planned &= planned - 1) {
        const int v = std::countr_zero(planned);
        if (voiceChannel[v] != c) continue;
        held = true;
        if (!voiceTame[v]) continue;
        const float* output = voiceOutput[voiceSlot[v]];
        if (added) dsp::addInto(buffer, output, 2 * n);
        else dsp::addIntoCleared(buffer, output, 2 * n);
        added = true;
    }
    if (held && !added) std::fill(buffer, buffer + 2 * n, 0.0f);
    out.held[c] = held;
    if (held && c == kSpeechChannel) speech.render(buffer, n);
    return held;
}

void SynthEngine::renderFrame(int n) {
    pieceFrameLength = n;
    planPieces(false);
    runPieces();
    settleFrame();
    mixFrame(n, stripOutputs[stripSlot]);
}

// In channel order, each voice's order within it: the runaways silenced,
// drawing their new seeds in that order.
void SynthEngine::settleFrame() {
    const StripOutput& strips = stripOutputs[stripSlot];
    bool ranAway = false;
    for (int c = 0; c < kChannelCount; ++c) ranAway |= strips.held[c] && !strips.tame[c];
    for (int v = 0; v < kVoiceCount; ++v) ranAway |= voiceChannel[v] != kVoiceFree && strips.held[voiceChannel[v]] && !voiceTame[v];
    if (!ranAway) return;
    for (int c = 0; c < kChannelCount; ++c) {
        if (!strips.held[c]) continue;
        for (int v = 0; v < kVoiceCount; ++v) {
            if (voiceChannel[v] != c || voiceTame[v]) continue;
            silenceVoice(v);
        }
        if (!strips.tame[c]) channels[c].reset();
    }
    // The shared effects hold what the unit sent them while it grew.
    clearSharedEffects();
}

void SynthEngine::mixFrame(int n, const StripOutput& strips) {
    std::fill(masterMix, masterMix + 2 * n, 0.0f);
    std::fill(reverbSendBus, reverbSendBus + n, 0.0f);
    std::fill(delaySendBus, delaySendBus + n, 0.0f);
    const MixBuses buses{masterMix, reverbSendBus, delaySendBus, compressorScratch};
    for (int c = 0; c < kChannelCount; ++c) {
        // A muted channel runs its strip but adds nothing.
        if (strips.held[c] && strips.tame[c] && (channelMask >> c & 1u)) Channel::mixInto(strips.levels[c], strips.buffers[c], n, buses);
    }
    reverb.render(reverbSendBus, masterMix, n);
    globalDelay.renderSend(delaySendBus, masterMix, n, masterCut);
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
