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
                mixFrame(frameLength);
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

// The sounding voices go in index order to groups of at least
// kVoicesPerGroup, which run their filters side by side: with several threads
// about two groups for each, most voices in the same group as the frame
// before. The channels that hold a voice follow, busiest first (the speech
// channel before all), a piece each; on one thread one piece for all, which
// runs their compressors side by side. The split changes nothing in the
// output, only who does the work and when.
void SynthEngine::planPieces(bool withMix) {
    constexpr int kVoicesPerGroup = 4;
    pieceMix = withMix;
    int voicesOn[kChannelCount] = {};
    std::fill(plannedVoices, plannedVoices + kChannelCount, 0u);
    for (int v = 0; v < kVoiceCount; ++v) {
        if (voiceChannel[v] == kVoiceFree) continue;
        ++voicesOn[voiceChannel[v]];
        plannedVoices[voiceChannel[v]] |= 1u << v;
    }
    // An insertion sort: stable, and it allocates nothing on the audio thread.
    auto weight = [&voicesOn](int c) { return c == kSpeechChannel ? kVoiceCount + 1 : voicesOn[c]; };
    channelPieceCount = idleChannelCount = 0;
    for (int c = 0; c < kChannelCount; ++c) {
        if (voicesOn[c] == 0) {
            idleChannels[idleChannelCount++] = c;
            continue;
        }
        int at = channelPieceCount++;
        for (; at > 0 && weight(pieceChannel[at - 1]) < weight(c); --at) pieceChannel[at] = pieceChannel[at - 1];
        pieceChannel[at] = c;
    }
    int sounding = 0;
    for (int v = 0; v < kVoiceCount; ++v)
        if (voiceChannel[v] != kVoiceFree) groupVoices[sounding++] = v;
    const int width = workSplit.run ? std::max(workSplit.width, 1) : 1;
    stripsTogether = width == 1;
    stripPieceCount = stripsTogether ? std::min(channelPieceCount, 1) : channelPieceCount;
    const int groupSize = width > 1 ? std::max(kVoicesPerGroup, (sounding + 2 * width - 1) / (2 * width)) : kVoiceCount;
    voiceGroupCount = (sounding + groupSize - 1) / groupSize;
    for (int g = 0; g <= voiceGroupCount; ++g) groupStart[g] = std::min(g * groupSize, sounding);

    // The plan: the mix, the groups, the channels, the rest.
    const int firstGroup = int(withMix);
    const int firstChannel = firstGroup + voiceGroupCount;
    const int idlePiece = firstChannel + stripPieceCount;
    const int count = idlePiece + int(idleChannelCount > 0);
    int pieceOf[kChannelCount];
    for (int i = 0; i < channelPieceCount; ++i) pieceOf[pieceChannel[i]] = firstChannel + (stripsTogether ? 0 : i);
    for (int c : std::span(idleChannels, size_t(idleChannelCount))) pieceOf[c] = idlePiece;
    int followerCount = 0;
    auto follow = [&](int after) {
        pieceFollowers[followerCount++] = after;
        ++pieceWaits[after];
    };
    std::fill(pieceWaits, pieceWaits + count, 0);
    for (int k = 0; k < count; ++k) {
        pieceFirstFollower[k] = followerCount;
        if (withMix && k == 0) {
            // The mix reads the strips' buffers and levels, which the
            // channels' pieces of the next frame write.
            for (int after = firstChannel; after < count; ++after) follow(after);
        } else if (k >= firstGroup && k < firstChannel) {
            uint32_t followed = 0;  // bit j: piece firstChannel + j
            for (int i = groupStart[k - firstGroup]; i < groupStart[k - firstGroup + 1]; ++i) {
                const int j = pieceOf[voiceChannel[groupVoices[i]]] - firstChannel;
                if (!(followed >> j & 1u)) follow(firstChannel + j);
                followed |= 1u << j;
            }
        }
    }
    pieceFirstFollower[count] = followerCount;
    // Threads as the state lies: the mix and the rest on the calling thread,
    // the groups from the next thread on and each channel on a thread of its
    // own number, which the frames after give it again.
    for (int k = 0; k < count; ++k) {
        if (k >= firstGroup && k < firstChannel) pieceLanes[k] = (1 + k - firstGroup) % width;
        else if (k >= firstChannel && k < idlePiece) pieceLanes[k] = pieceChannel[k - firstChannel] % width;
        else pieceLanes[k] = 0;
    }
    plan = {count, pieceWaits, pieceFirstFollower, pieceFollowers, pieceLanes, &SynthEngine::renderPiece, this};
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
            e.mixFrame(e.pieceFrameLength);
            return;
        }
        --k;
    }
    if (k < e.voiceGroupCount) {
        e.renderVoices(k);
    } else if (k - e.voiceGroupCount < e.stripPieceCount) {
        if (e.stripsTogether) e.renderStrips(0, e.channelPieceCount);
        else e.renderStrips(k - e.voiceGroupCount, 1);
    } else {
        for (int i = 0; i < e.idleChannelCount; ++i) e.gatherChannel(e.idleChannels[i]);
    }
}

// A group of voices on its own. At a frame boundary first the patch and
// modulation of each, its envelopes and LFOs, freeing a voice whose envelope
// 1 has ended. Then the sounding voices' noise side by side, their
// oscillators, all their filters and their shapers' filters side by side,
// their amplitude ramps likewise, and each voice's output.
void SynthEngine::renderVoices(int group) {
    const int n = pieceFrameLength;
    // Only the group's own voices are looked at: other groups may be freeing theirs.
    int voiceList[kVoiceCount];
    int voiceCount = 0;
    for (int i = groupStart[group]; i < groupStart[group + 1]; ++i) {
        const int v = groupVoices[i];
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
        voices[v].addNoiseJobs(voiceScratch[v], noisy, noise, noisyCount);
    }
    Oscillator::renderNoiseLanes(noisy, noise, noisyCount, n);
    FilterJob firstFilters[2 * kVoiceCount], secondFilters[kVoiceCount], shaperFilters[kVoiceCount];
    int firstCount = 0, secondCount = 0, shaperCount = 0;
    for (int i = 0; i < voiceCount; ++i) {
        const int v = voiceList[i];
        voices[v].renderOscillators(voiceScratch[v], n);
        voices[v].addFilterJobs(voiceScratch[v], firstFilters, firstCount, secondFilters, secondCount,
                                shaperFilters, shaperCount);
    }
    const FilterStage stages[] = {
        {firstFilters, firstCount}, {secondFilters, secondCount}, {shaperFilters, shaperCount}};
    renderFilterLanes(stages, 3, n);
    for (int i = 0; i < voiceCount; ++i) {
        const int v = voiceList[i];
        voices[v].mixFilters(voiceScratch[v], n);
    }
    Voice* sounding[kVoiceCount];
    VoiceScratch* scratchOf[kVoiceCount];
    for (int i = 0; i < voiceCount; ++i) {
        sounding[i] = &voices[voiceList[i]];
        scratchOf[i] = &voiceScratch[voiceList[i]];
    }
    Voice::rampGains(sounding, scratchOf, voiceCount, n);
    // Each voice's output on its own: other groups' voices may share its
    // channel, which adds them in index order.
    for (int i = 0; i < voiceCount; ++i) {
        const int v = voiceList[i];
        voiceTame[v] = voices[v].storeOutput(voiceScratch[v], voiceOutput[v], n);
    }
}

// A channel, once every voice has rendered: at a frame boundary its patch and
// modulation; then, if it holds a voice, its voices' outputs in index order
// (those that ran away left out) and the speech on channel 15. True when it
// holds a voice.
bool SynthEngine::gatherChannel(int c) {
    const int n = pieceFrameLength;
    if (boundaryPending) applyPatchToChannel(c);
    channelHeld[c] = false;
    float* buffer = channelBuffers[c];
    for (uint32_t planned = plannedVoices[c]; planned != 0; planned &= planned - 1) {
        const int v = std::countr_zero(planned);
        if (voiceChannel[v] != c) continue;
        if (!channelHeld[c]) std::fill(buffer, buffer + 2 * n, 0.0f);
        channelHeld[c] = true;
        if (!voiceTame[v]) continue;
        dsp::addInto(buffer, voiceOutput[v], 2 * n);
    }
    if (!channelHeld[c]) return false;
    if (c == kSpeechChannel) speech.render(buffer, n);
    return true;
}

// The channels pieceChannel[first] onwards, count of them: each gathered, and
// the strips of those that hold a voice side by side.
void SynthEngine::renderStrips(int first, int count) {
    Channel* strips[kChannelCount] = {};
    float* buffers[kChannelCount] = {};
    float* scratch[kChannelCount] = {};
    bool tame[kChannelCount] = {};
    int held[kChannelCount];
    int heldCount = 0;
    for (int c : std::span(pieceChannel + first, size_t(count))) {
        if (!gatherChannel(c)) continue;
        strips[heldCount] = &channels[c];
        buffers[heldCount] = channelBuffers[c];
        scratch[heldCount] = channelScratch[c];
        held[heldCount++] = c;
    }
    Channel::processSideBySide(strips, buffers, scratch, tame, heldCount, pieceFrameLength);
    for (int i = 0; i < heldCount; ++i) channelTame[held[i]] = tame[i];
}

void SynthEngine::renderFrame(int n) {
    pieceFrameLength = n;
    planPieces(false);
    runPieces();
    settleFrame();
    mixFrame(n);
}

// In channel order, each voice's order within it: the runaways silenced,
// drawing their new seeds in that order.
void SynthEngine::settleFrame() {
    bool ranAway = false;
    for (int c = 0; c < kChannelCount; ++c) ranAway |= channelHeld[c] && !channelTame[c];
    for (int v = 0; v < kVoiceCount; ++v) ranAway |= voiceChannel[v] != kVoiceFree && channelHeld[voiceChannel[v]] && !voiceTame[v];
    if (!ranAway) return;
    for (int c = 0; c < kChannelCount; ++c) {
        if (!channelHeld[c]) continue;
        for (int v = 0; v < kVoiceCount; ++v) {
            if (voiceChannel[v] != c || voiceTame[v]) continue;
            silenceVoice(v);
        }
        if (!channelTame[c]) channels[c].reset();
    }
    // The shared effects hold what the unit sent them while it grew.
    clearSharedEffects();
}

void SynthEngine::mixFrame(int n) {
    std::fill(masterMix, masterMix + 2 * n, 0.0f);
    std::fill(reverbSendBus, reverbSendBus + n, 0.0f);
    std::fill(delaySendBus, delaySendBus + n, 0.0f);
    const MixBuses buses{masterMix, reverbSendBus, delaySendBus, compressorScratch};
    for (int c = 0; c < kChannelCount; ++c) {
        // A muted channel runs its strip but adds nothing.
        if (channelHeld[c] && channelTame[c] && (channelMask >> c & 1u)) channels[c].mixInto(channelBuffers[c], n, buses);
    }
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
