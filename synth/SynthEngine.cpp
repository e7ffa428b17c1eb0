#include "synth/SynthEngine.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include "synth/Dsp.h"
#include "synth/FpEnvironment.h"
#include "synth/Patch.h"
#include "synth/WeightOrder.h"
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
    runFrames = 0;
    heardFrame = 0;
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
    FrameStages* const stages = frameStages;
    *this = other;
    workSplit = split;
    frameStages = stages;
    for (int c = 0; c < kChannelCount; ++c)
        channels[c].chorus.attach(chorusLines[c][0], chorusLines[c][1], kChorusMask);
    globalDelay.attach(globalDelayLines[0], globalDelayLines[1], kGlobalDelayMask);
}

void SynthEngine::render(float* out, uint32_t count, float* outRight, int add) {
    FpEnvironmentGuard fpGuard;
    const int frameLength = rates.frameLength;
    while (count > 0) {
        if (samplesLeft == 0) {
            if (++heardFrame >= runFrames) {
                // Every frame whose boundary lies within this call: no event
                // can come between them.
                const uint32_t ahead = (count - 1) / uint32_t(frameLength) + 1;
                // The mixes of the frames that lie whole within an
                // interleaved call go straight into it.
                runOutput = outRight == nullptr ? out : nullptr;
                runOutputFrames = outRight == nullptr ? int(count / uint32_t(frameLength)) : 0;
                renderRun(int(std::min<uint32_t>(ahead, kRunFrames)), frameLength, true);
                heardInPlace = runFrames > 1 ? std::min(runOutputFrames, runFrames) : 0;
                runOutput = nullptr;
                runOutputFrames = 0;
                heardFrame = 0;
            }
            samplesLeft = frameLength;
        }
        const uint32_t n = std::min<uint32_t>(count, uint32_t(samplesLeft));
        const float* mix = runFrames > 1 ? runMixes[heardFrame] : masterMix;
        const float* src = mix + 2 * (frameLength - samplesLeft);
        count -= n;
        samplesLeft -= int32_t(n);
        if (outRight == nullptr) {
            if (heardFrame >= heardInPlace) std::memcpy(out, src, 2 * n * sizeof(float));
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

void SynthEngine::renderFrame(int n) { renderRun(1, n, false); }

bool SynthEngine::renderFrames(float* out, int frames, const FrameEvent* events, int eventCount) {
    if (frameStages != nullptr && workSplit.run && workSplit.width > 1)
        return renderStaged(out, frames, events, eventCount);
    const size_t n = size_t(rates.frameLength);
    int next = 0;
    for (int f = 0; f < frames;) {
        for (; next < eventCount && events[next].frame <= f; ++next) processEvents(events[next].stream);
        // Up to the next frame with events, in one call.
        const int to = next < eventCount ? std::min(events[next].frame, frames) : frames;
        render(out + 2 * size_t(f) * n, uint32_t(size_t(to - f) * n), nullptr, 0);
        f = to;
    }
    return true;
}

void SynthEngine::renderRun(int frames, int n, bool boundary) {
    const bool split = workSplit.run && workSplit.width > 1;
    pieceFrameLength = n;
    runBoundary = boundary;
    planSets();
    // One thread renders frame by frame, each frame in the same buffers.
    runFrames = split ? std::min(frames, kMaxWorkPieces / (setCount + 1)) : 1;
    runMixed = 0;
    for (int s = 0; s < setCount; ++s) std::fill(setFrames[s].frame, setFrames[s].frame + runFrames, SetFrame::Pending);
    while (runMixed < runFrames) {
        planRound();
        runPieces();
        // The mix stopped at the earliest frame where a set ran away.
        if (runMixed == runFrames) break;
        uint32_t ranAway = 0;
        for (int s = 0; s < setCount; ++s) {
            if (setFrames[s].frame[runMixed] != SetFrame::RanAway) continue;
            ranAway |= setMask[s];
            setFrames[s].frame[runMixed] = SetFrame::Rendered;
        }
        settleFrame(runMixed, ranAway);
    }
}

// A voice's rough cost: its oscillators and filters, as its last parameters
// set them.
int SynthEngine::voiceWeight(const Voice& voice) {
    constexpr int kVoiceWeight = 2;
    constexpr int32_t kFilterModes = 7, kLastFilterMode = StateVariableFilter::Peak;
    int cost = kVoiceWeight;
    for (const Oscillator& o : voice.osc) cost += o.sounds();
    for (const StateVariableFilter& f : voice.filter) {
        const int32_t mode = f.mode & kFilterModes;
        cost += mode != StateVariableFilter::Through && mode <= kLastFilterMode;
    }
    return cost;
}

// The channels go to sets, one for each thread at most: a set renders all
// its channels' voices side by side (their filters fill the vector lanes best
// when many run together) and then the strips (their compressors likewise),
// so that a voice's output is summed on the processor that made it. The
// heaviest channel first goes to the thread with the least work so far, and
// where several have as little, to the thread it ran on the run before. The
// voices of each set take the work buffers after those of the sets before,
// so that the buffers mostly stay with their thread while the voices come
// and go. The split changes nothing in the output, only who does the work
// and when.
void SynthEngine::planSets() {
    int voiceCost[kChannelCount] = {};
    std::fill(plannedVoices, plannedVoices + kChannelCount, 0u);
    for (int v = 0; v < kVoiceCount; ++v) {
        if (voiceChannel[v] == kVoiceFree) continue;
        voiceCost[voiceChannel[v]] += voiceWeight(voices[v]);
        plannedVoices[voiceChannel[v]] |= 1u << v;
    }
    int weight[kChannelCount];
    int heldCount = 0;
    for (int c = 0; c < kChannelCount; ++c) {
        heldCount += voiceCost[c] > 0;
        weight[c] = voiceCost[c] == 0 ? kIdleWeight
                                      : kStripWeight + voiceCost[c] + (c == kSpeechChannel ? kSpeechWeight : 0);
    }
    int order[kChannelCount];
    orderByWeight(weight, kChannelCount, order);
    const int width = workSplit.run ? std::clamp(workSplit.width, 1, kChannelCount) : 1;
    const int lanes = std::clamp(heldCount, 1, width);
    int load[kChannelCount] = {};
    int laneOf[kChannelCount];
    load[0] = kMixWeight;  // the mixes run on the calling thread
    for (int c : order) {
        const int lane = leastLoaded(load, lanes, channelLane[c] < lanes ? channelLane[c] : 0);
        load[lane] += weight[c];
        laneOf[c] = channelLane[c] = lane;
    }

    setCount = 0;
    int placed = 0, slot = 0;
    for (int l = 0; l < lanes; ++l) {
        setStart[setCount] = placed;
        setMask[setCount] = 0;
        for (int c : order) {
            if (laneOf[c] != l) continue;
            setChannels[placed++] = c;
            setMask[setCount] |= 1u << c;
            for (uint32_t planned = plannedVoices[c]; planned != 0; planned &= planned - 1)
                voiceSlot[std::countr_zero(planned)] = slot++;
        }
        if (placed == setStart[setCount]) continue;
        setLane[setCount++] = l;
    }
    setStart[setCount] = placed;
}

// The pieces left of the run, frame by frame: each set from the first frame
// it has not rendered (none while a frame it ran away in waits to be
// settled), then the frame's mix. A set's frame follows its frame before; a
// mix follows the frame's sets and the mix before.
void SynthEngine::planRound() {
    constexpr int kNone = -1;
    int firstFrame[kChannelCount];
    for (int s = 0; s < setCount; ++s) {
        int f = runMixed;
        while (f < runFrames && setFrames[s].frame[f] == SetFrame::Rendered) ++f;
        firstFrame[s] = f < runFrames && setFrames[s].frame[f] == SetFrame::RanAway ? runFrames : f;
    }
    int count = 0;
    for (int f = runMixed; f < runFrames; ++f) {
        for (int s = 0; s < setCount; ++s) {
            if (f < firstFrame[s]) continue;
            pieceSet[count] = int8_t(s);
            pieceFrame[count] = uint8_t(f);
            pieceLanes[count++] = setLane[s];
        }
        pieceSet[count] = kNone;
        pieceFrame[count] = uint8_t(f);
        pieceLanes[count++] = 0;
    }
    // From the last piece back, so that each knows the next piece of its set
    // or of the mix, and its frame's mix.
    int nextOfSet[kChannelCount];
    std::fill(nextOfSet, nextOfSet + setCount, kNone);
    int nextMix = kNone, frameMix = kNone;
    int nextOf[kMaxWorkPieces], mixOf[kMaxWorkPieces];
    for (int k = count - 1; k >= 0; --k) {
        int& next = pieceSet[k] == kNone ? nextMix : nextOfSet[pieceSet[k]];
        if (pieceSet[k] == kNone) frameMix = k;
        nextOf[k] = next;
        mixOf[k] = pieceSet[k] == kNone ? kNone : frameMix;
        next = k;
    }
    std::fill(pieceWaits, pieceWaits + count, 0);
    int followerCount = 0;
    for (int k = 0; k < count; ++k) {
        pieceFirstFollower[k] = followerCount;
        for (int follower : {nextOf[k], mixOf[k]}) {
            if (follower == kNone) continue;
            pieceFollowers[followerCount++] = follower;
            ++pieceWaits[follower];
        }
    }
    pieceFirstFollower[count] = followerCount;
    plan = {count, pieceWaits, pieceFirstFollower, pieceFollowers, pieceLanes, &SynthEngine::renderPiece, this};
}

void SynthEngine::runPieces() {
    if (workSplit.run && workSplit.width > 1) {
        workSplit.run(workSplit.context, plan);
    } else {
        for (int k = 0; k < plan.count; ++k) renderPiece(this, k);
    }
}

void SynthEngine::renderPiece(void* engine, int k) {
    FpPieceGuard fpGuard;
    auto& e = *static_cast<SynthEngine*>(engine);
    if (e.pieceSet[k] < 0) e.mixRunFrame(e.pieceFrame[k]);
    else e.renderSet(e.pieceSet[k], e.pieceFrame[k]);
}

// A set's frame, unless it stopped at a frame before: at a frame boundary
// first the speech synthesizer's step when channel 15 is the set's (it
// depends on nothing the voices and channels do), then the voices side by
// side and the strips.
void SynthEngine::renderSet(int set, int frame) {
    SetFrame& state = setFrames[set].frame[frame];
    if (frame > 0 && setFrames[set].frame[frame - 1] != SetFrame::Rendered) {
        state = SetFrame::Skipped;
        return;
    }
    if (runBoundary && (setMask[set] >> kSpeechChannel & 1u)) speech.update();
    const std::span members(setChannels + setStart[set], size_t(setStart[set + 1] - setStart[set]));
    // Those that ended or were silenced in a frame before are left out.
    uint32_t voiceSet = 0;
    for (int c : members)
        for (uint32_t planned = plannedVoices[c]; planned != 0; planned &= planned - 1)
            if (voiceChannel[std::countr_zero(planned)] == c) voiceSet |= planned & -planned;
    renderVoices(voiceSet);
    int held[kChannelCount];
    int heldCount = 0;
    StripOutput* out = stripOutputs[frame];
    for (int c : members)
        if (gatherChannel(c, plannedVoices[c], out[c])) held[heldCount++] = c;
    bool ranAway = !processStrips(held, heldCount, out, pieceFrameLength);
    for (int i = 0; i < heldCount; ++i) {
        const int c = held[i];
        for (uint32_t planned = plannedVoices[c]; planned != 0; planned &= planned - 1) {
            const int v = std::countr_zero(planned);
            ranAway |= voiceChannel[v] == c && !voiceTame[v].tame;
        }
    }
    state = ranAway ? SetFrame::RanAway : SetFrame::Rendered;
}

bool SynthEngine::processStrips(const int* held, int count, StripOutput* outputs, int n) {
    Channel* strips[kChannelCount];
    float* buffers[kChannelCount];
    float* scratch[kChannelCount];
    bool tame[kChannelCount];
    for (int i = 0; i < count; ++i) {
        strips[i] = &channels[held[i]];
        buffers[i] = outputs[held[i]].buffer;
        scratch[i] = channelScratch[held[i]];
    }
    if (count > 0) Channel::processSideBySide(strips, buffers, scratch, tame, count, n);
    bool allTame = true;
    for (int i = 0; i < count; ++i) {
        StripOutput& out = outputs[held[i]];
        out.tame = tame[i];
        out.levels = channels[held[i]].levels();
        allTame &= tame[i];
    }
    return allTame;
}

// Once every set has rendered the frame and the frame before is mixed;
// nothing while a set's runaway there waits to be settled.
void SynthEngine::mixRunFrame(int frame) {
    for (int s = 0; s < setCount; ++s)
        if (setFrames[s].frame[frame] != SetFrame::Rendered) return;
    mixFrame(pieceFrameLength, stripOutputs[frame]);
    if (runFrames > 1) {
        float* into = frame < runOutputFrames ? runOutput + 2 * size_t(frame) * size_t(pieceFrameLength) : runMixes[frame];
        std::copy(masterMix, masterMix + 2 * pieceFrameLength, into);
    }
    runMixed = frame + 1;
}

// Voices side by side (bit v: voice v). At a frame boundary first the patch
// and modulation of each, its envelopes and LFOs, freeing a voice whose
// envelope 1 has ended. Then the sounding voices' noise side by side, their
// oscillators, all their filters and their shapers' filters side by side,
// their amplitude ramps likewise, and the rest of each voice's shaper; the
// amplifiers run as the channels gather their voices.
void SynthEngine::renderVoices(uint32_t voiceSet) {
    const int n = pieceFrameLength;
    int voiceList[kVoiceCount];
    int voiceCount = 0;
    for (; voiceSet != 0; voiceSet &= voiceSet - 1) {
        const int v = std::countr_zero(voiceSet);
        if (runBoundary) {
            applyPatchToVoice(v);
            voices[v].update();
            if (voices[v].env[0].stage == Envelope::Off) {
                voiceChannel[v] = kVoiceFree;
                continue;
            }
        }
        voiceList[voiceCount++] = v;
    }

    Voice* sounding[kVoiceCount];
    VoiceScratch* scratchOf[kVoiceCount];
    for (int i = 0; i < voiceCount; ++i) {
        sounding[i] = &voices[voiceList[i]];
        scratchOf[i] = &voiceScratch[voiceSlot[voiceList[i]]];
    }
    renderSounding(sounding, scratchOf, voiceCount, n);
}

void SynthEngine::renderSounding(Voice* const* sounding, VoiceScratch* const* scratchOf, int count, int n) {
    Oscillator* noisy[3 * kVoiceCount];
    float* noise[3 * kVoiceCount];
    int noisyCount = 0;
    for (int i = 0; i < count; ++i) sounding[i]->addNoiseJobs(*scratchOf[i], noisy, noise, noisyCount);
    if (noisyCount > 0) Oscillator::renderNoiseLanes(noisy, noise, noisyCount, n);
    FilterJob firstFilters[2 * kVoiceCount], secondFilters[kVoiceCount], shaperFilters[kVoiceCount];
    int firstCount = 0, secondCount = 0, shaperCount = 0;
    for (int i = 0; i < count; ++i) {
        sounding[i]->renderOscillators(*scratchOf[i], n);
        sounding[i]->addFilterJobs(*scratchOf[i], firstFilters, firstCount, secondFilters, secondCount, shaperFilters,
                                   shaperCount);
    }
    const FilterStage stages[] = {
        {firstFilters, firstCount}, {secondFilters, secondCount}, {shaperFilters, shaperCount}};
    renderFilterLanes(stages, 3, n);
    for (int i = 0; i < count; ++i) sounding[i]->mixFilters(*scratchOf[i], n);
    Voice::rampGains(sounding, scratchOf, count, n);
    for (int i = 0; i < count; ++i) sounding[i]->shapeOutput(*scratchOf[i], n);
}

// A channel, once its voices (bit v: voice v, planned) have rendered: at a
// frame boundary its patch and modulation; then, if it holds a voice, its
// voices' outputs in index order (those that ran away left out) and the
// speech on channel 15. True when it holds a voice.
bool SynthEngine::gatherChannel(int c, uint32_t planned, StripOutput& out) {
    const int n = pieceFrameLength;
    if (runBoundary) applyPatchToChannel(c);
    float* buffer = out.buffer;
    // Each voice's amplifier sums into the buffer as it goes. One that ran
    // away is known only once it has added its samples: then the sum is made
    // again without it.
    bool held = false, ranAway = false;
    for (uint32_t rest = planned; rest != 0; rest &= rest - 1) {
        const int v = std::countr_zero(rest);
        if (voiceChannel[v] != c) continue;
        voiceTame[v].tame = voices[v].amplifyInto(voiceScratch[voiceSlot[v]], buffer, n, !held);
        ranAway |= !voiceTame[v].tame;
        held = true;
    }
    if (ranAway) {
        bool added = false;
        for (uint32_t rest = planned; rest != 0; rest &= rest - 1) {
            const int v = std::countr_zero(rest);
            if (voiceChannel[v] != c || !voiceTame[v].tame) continue;
            voices[v].amplifyInto(voiceScratch[voiceSlot[v]], buffer, n, !added);
            added = true;
        }
        if (!added) std::fill(buffer, buffer + 2 * n, 0.0f);
    }
    out.held = held;
    if (held && c == kSpeechChannel) speech.render(buffer, n);
    return held;
}

// In channel order, each voice's order within it: the runaways silenced,
// drawing their new seeds in that order; then the shared effects cleared
// before the frame's mix.
void SynthEngine::settleFrame(int frame, uint32_t channelSet) {
    const StripOutput* strips = stripOutputs[frame];
    for (int c = 0; c < kChannelCount; ++c) {
        if (!(channelSet >> c & 1u) || !strips[c].held) continue;
        for (int v = 0; v < kVoiceCount; ++v) {
            if (voiceChannel[v] != c || voiceTame[v].tame) continue;
            silenceVoice(v);
        }
        if (!strips[c].tame) channels[c].reset();
    }
    // The shared effects hold what the unit sent them while it grew.
    clearSharedEffects();
}

void SynthEngine::mixFrame(int n, const StripOutput* strips) {
    std::fill(masterMix, masterMix + 2 * n, 0.0f);
    std::fill(reverbSendBus, reverbSendBus + n, 0.0f);
    std::fill(delaySendBus, delaySendBus + n, 0.0f);
    const MixBuses buses{masterMix, reverbSendBus, delaySendBus, compressorScratch};
    for (int c = 0; c < kChannelCount; ++c) {
        // A muted channel runs its strip but adds nothing.
        const StripOutput& strip = strips[c];
        if (strip.held && strip.tame && (channelMask >> c & 1u)) Channel::mixInto(strip.levels, strip.buffer, n, buses);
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
