#include "synth/FrameStages.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "synth/Dsp.h"
#include "synth/FpEnvironment.h"
#include "synth/Patch.h"
#include "synth/WeightOrder.h"

namespace {

// A free voice's weight when the groups are made: it may start in the round.
constexpr int kFreeVoiceWeight = 3;

// The gains of a voice's samples that are multiplied by their gains already.
constexpr auto kUnitGains = [] {
    std::array<float, kMaxFrameLength> ones{};
    for (float& one : ones) one = 1.0f;
    return ones;
}();

// Each sample times its gain, four at a time (the products the amplifier
// makes first).
void keepProducts(const float* samples, const float* gains, float* kept, int n) {
    using Lanes = float __attribute__((vector_size(16)));
    constexpr int kWidth = 4;
    int i = 0;
    for (; i + kWidth <= n; i += kWidth) {
        Lanes a, b;
        std::memcpy(&a, samples + i, sizeof a);
        std::memcpy(&b, gains + i, sizeof b);
        const Lanes product = a * b;
        std::memcpy(kept + i, &product, sizeof product);
    }
    for (; i < n; ++i) kept[i] = samples[i] * gains[i];
}

// The products, then the pan and the tame flag after them.
// A channel group on another processor reads what is kept, so the lines are
// written past the caches where the frame length allows (whole vectors on
// whole lines): a store would first take each line back from that reader.
// The pieces that follow see the lines once keptInPlace has run.
void keepFrame(const float* samples, const float* gains, float panLeft, float panRight, float tame, float* kept,
               int n) {
    using Lanes = float __attribute__((vector_size(16)));
    constexpr int kWidth = 4;
    if (n % kWidth == 0 && reinterpret_cast<uintptr_t>(kept) % sizeof(Lanes) == 0) {
        for (int i = 0; i < n; i += kWidth) {
            Lanes a, b;
            std::memcpy(&a, samples + i, sizeof a);
            std::memcpy(&b, gains + i, sizeof b);
            __builtin_ia32_movntps(kept + i, a * b);
        }
        __builtin_ia32_movntps(kept + n, Lanes{panLeft, panRight, tame, 0.0f});
        return;
    }
    keepProducts(samples, gains, kept, n);
    kept[n] = panLeft;
    kept[n + 1] = panRight;
    kept[n + 2] = tame;
}

// A voice's row for the voice groups, likewise past the caches: the lines
// were read by another processor a few chunks before.
void keepRow(const float* params, float* kept) {
    using Lanes = float __attribute__((vector_size(16)));
    constexpr int kWidth = 4;
    alignas(sizeof(Lanes)) float row[FrameStages::Chunk::kFrameRowFloats] = {};
    std::copy(params, params + kVoiceParamCount, row);
    for (int i = 0; i < FrameStages::Chunk::kFrameRowFloats; i += kWidth) {
        Lanes a;
        std::memcpy(&a, row + i, sizeof a);
        __builtin_ia32_movntps(kept + i, a);
    }
}

void keptInPlace() { __builtin_ia32_sfence(); }

}  // namespace

bool SynthEngine::renderStaged(float* out, int frames, const FrameEvent* events, int eventCount) {
    FpEnvironmentGuard fpGuard;
    FrameStages& st = *frameStages;
    st.out = out;
    st.events = events;
    st.eventCount = eventCount;
    st.nextEvent = 0;
    st.frameLength = rates.frameLength;
    st.voiceFrameFloats = cacheLineFloats(rates.frameLength + 3);
    st.failed.store(false, std::memory_order_relaxed);
    for (int v = 0; v < kVoiceCount; ++v) st.control[v] = voices[v];
    for (int done = 0; done < frames;) {
        planStageGroups();
        const int chunkLimit = kMaxWorkPieces / st.piecesPerChunk();
        st.roundFrame = done;
        st.roundFrames = std::min(frames - done, chunkLimit * kStageChunkFrames);
        planStageRound((st.roundFrames + kStageChunkFrames - 1) / kStageChunkFrames);
        workSplit.run(workSplit.context, st.plan);
        if (st.failed.load(std::memory_order_relaxed)) return false;
        // The voices' envelopes and LFOs as the control pass left them.
        for (int v = 0; v < kVoiceCount; ++v) static_cast<VoiceControl&>(voices[v]) = st.control[v];
        done += st.roundFrames;
    }
    // As frame-by-frame calls leave the engine: the next render starts a run.
    samplesLeft = 0;
    runFrames = 0;
    heardFrame = 0;
    return true;
}

// The voices go to groups by their weights, the heaviest first to the group
// with the least so far (where several have as little, to the one it had the
// round before), then the free ones likewise at a small weight each: new
// notes take the free voices, so these spread over the groups too. The
// channels go to groups the same way.
void SynthEngine::planStageGroups() {
    FrameStages& st = *frameStages;
    const int width = std::max(workSplit.width, 1);
    st.channelPlans = planChannelGroups();
    if (st.channelPlans) return;
    st.voiceGroups = std::clamp(width, 1, kMaxVoiceGroups);
    st.stripGroups = std::clamp(width / 2, 1, kMaxStripGroups);
    for (int h = 0; h < st.stripGroups; ++h) st.stripLane[h] = (st.voiceGroups + h) % width;

    int channelWeight[kChannelCount];
    for (int c = 0; c < kChannelCount; ++c) channelWeight[c] = kIdleWeight;
    for (int v = 0; v < kVoiceCount; ++v) {
        const int c = voiceChannel[v];
        if (c == kVoiceFree) continue;
        if (channelWeight[c] == kIdleWeight) channelWeight[c] = kStripWeight + (c == kSpeechChannel ? kSpeechWeight : 0);
        ++channelWeight[c];
    }
    int channelOrder[kChannelCount];
    orderByWeight(channelWeight, kChannelCount, channelOrder);
    int stripLoad[kMaxStripGroups] = {};
    std::fill(st.groupChannels, st.groupChannels + st.stripGroups, 0u);
    for (int c : channelOrder) {
        const int group = leastLoaded(stripLoad, st.stripGroups);
        stripLoad[group] += channelWeight[c];
        st.groupChannels[group] |= 1u << c;
    }

    int weight[kVoiceCount];
    for (int v = 0; v < kVoiceCount; ++v) weight[v] = voiceChannel[v] == kVoiceFree ? 0 : voiceWeight(voices[v]);
    int order[kVoiceCount];
    orderByWeight(weight, kVoiceCount, order);
    // Each voice group's thread runs other pieces too: the channel groups
    // and the control pass and mixes (planStageRound's lanes).
    int load[kMaxVoiceGroups] = {};
    auto addLoad = [&](int lane, int pieceWeight) {
        if (lane < st.voiceGroups) load[lane] += pieceWeight;
    };
    addLoad(width - 1, kMixWeight);
    for (int h = 0; h < st.stripGroups; ++h) addLoad(st.stripLane[h], stripLoad[h]);
    std::fill(st.groupVoices, st.groupVoices + st.voiceGroups, 0u);
    for (int v : order) {
        const int group = leastLoaded(load, st.voiceGroups, st.voiceLane[v] < st.voiceGroups ? st.voiceLane[v] : 0);
        load[group] += weight[v] > 0 ? weight[v] : kFreeVoiceWeight;
        st.groupVoices[group] |= 1u << v;
        st.voiceLane[v] = group;
    }
}

// Where the channels' weights balance over the threads, each voice group
// is the voices of a group of channels, whose strips run on the same thread
// as a channel group of their own: a voice's output then stays in that
// processor's cache. The heaviest channel first goes to the group with the
// least so far; voices that a channel takes later on may lie in another
// group, which costs only a move of their output.
bool SynthEngine::planChannelGroups() {
    FrameStages& st = *frameStages;
    const int width = std::max(workSplit.width, 1);
    const int groups = std::clamp(width, 1, std::min(kMaxVoiceGroups, kMaxStripGroups));
    int channelWeight[kChannelCount];
    for (int c = 0; c < kChannelCount; ++c)
        channelWeight[c] = c == kSpeechChannel ? kStripWeight + kSpeechWeight : kStripWeight;
    bool held[kChannelCount] = {};
    for (int v = 0; v < kVoiceCount; ++v) {
        if (voiceChannel[v] == kVoiceFree) continue;
        channelWeight[voiceChannel[v]] += voiceWeight(voices[v]);
        held[voiceChannel[v]] = true;
    }
    int total = kMixWeight;
    for (int c = 0; c < kChannelCount; ++c) {
        if (!held[c]) channelWeight[c] = kIdleWeight;
        total += channelWeight[c];
    }
    int order[kChannelCount];
    orderByWeight(channelWeight, kChannelCount, order);
    int load[kMaxVoiceGroups] = {};
    uint32_t groupMask[kMaxVoiceGroups] = {};
    if (width - 1 < groups) load[width - 1] = kMixWeight;
    for (int c : order) {
        const int group = leastLoaded(load, groups);
        load[group] += channelWeight[c];
        groupMask[group] |= 1u << c;
    }
    // The heaviest group against an even share. Keeping each voice's output
    // on the processor that made it is worth an uneven split: eight equal
    // channels and the mix come to 121%, and rendered so they run 10 to 14%
    // faster than with the voices and strips grouped apart.
    constexpr int kBalancePercent = 130;
    if (100 * *std::max_element(load, load + groups) > kBalancePercent * total / groups) return false;

    st.voiceGroups = st.stripGroups = groups;
    for (int g = 0; g < groups; ++g) {
        st.groupChannels[g] = groupMask[g];
        st.groupVoices[g] = 0;
        st.stripLane[g] = g;
    }
    for (int v = 0; v < kVoiceCount; ++v) {
        int group = 0;
        if (voiceChannel[v] != kVoiceFree) {
            while (!(groupMask[group] >> voiceChannel[v] & 1u)) ++group;
        } else {
            group = leastLoaded(load, groups);
            load[group] += kFreeVoiceWeight;
        }
        st.groupVoices[group] |= 1u << v;
        st.voiceLane[v] = group;
    }
    return true;
}

// Chunk by chunk: the control pass after the one before; a voice group
// after the chunk's control pass and its own chunk before; a channel group
// after every voice group of the chunk and its own chunk before; the mix
// after every channel group of the chunk and the mix before. And each
// piece after those of the chunk kStageSlots before that read its slot:
// the control pass and the voice groups after its channel groups, the
// channel groups after its mix.
void SynthEngine::planStageRound(int chunks) {
    FrameStages& st = *frameStages;
    const int per = st.piecesPerChunk();
    const int groups = st.voiceGroups, stripGroups = st.stripGroups;
    const int count = chunks * per;
    const int width = std::max(workSplit.width, 1);
    int followerCount = 0;
    std::fill(st.waits, st.waits + count, 0);
    auto follow = [&](int follower) {
        if (follower >= count) return;
        st.followers[followerCount++] = follower;
        ++st.waits[follower];
    };
    for (int k = 0; k < count; ++k) {
        const int base = k - k % per, part = k % per;
        const int firstVoices = base + 1, firstStrips = firstVoices + groups, mix = firstStrips + stripGroups;
        // The chunk whose records and outputs are next in this chunk's slot.
        const int slotNext = base + kStageSlots * per;
        st.firstFollower[k] = followerCount;
        follow(k + per);
        // The voice groups from the first thread up, the channel groups
        // after them, the control pass and the mix on the last.
        if (part == 0) {
            for (int g = 0; g < groups; ++g) follow(firstVoices + g);
            st.lanes[k] = width - 1;
        } else if (part <= groups) {
            for (int h = 0; h < stripGroups; ++h) follow(firstStrips + h);
            st.lanes[k] = (part - 1) % width;
        } else if (k < mix) {
            // The last to read the slot's records and voice outputs.
            follow(mix);
            follow(slotNext);
            for (int g = 0; g < groups; ++g) follow(slotNext + 1 + g);
            st.lanes[k] = st.stripLane[k - firstStrips];
        } else {
            // The last to read the slot's strip outputs, which the voice
            // groups write too with channel plans.
            for (int h = 0; h < stripGroups; ++h) follow(slotNext + 1 + groups + h);
            if (st.channelPlans)
                for (int g = 0; g < groups; ++g) follow(slotNext + 1 + g);
            st.lanes[k] = width - 1;
        }
    }
    st.firstFollower[count] = followerCount;
    st.plan = {count, st.waits, st.firstFollower, st.followers, st.lanes, &SynthEngine::renderStagePiece, this};
}

void SynthEngine::renderStagePiece(void* engine, int k) {
    FpPieceGuard fpGuard;
    auto& e = *static_cast<SynthEngine*>(engine);
    FrameStages& st = *e.frameStages;
    if (st.failed.load(std::memory_order_relaxed)) return;
    const int per = st.piecesPerChunk();
    const int chunk = k / per, part = k % per;
    if (part == 0) e.controlChunk(chunk);
    else if (part <= st.voiceGroups) e.voiceChunk(part - 1, chunk);
    else if (part <= st.voiceGroups + st.stripGroups) e.stripChunk(part - 1 - st.voiceGroups, chunk);
    else e.mixChunk(chunk);
}

// Frame by frame: the events that name the frame, as processEvents does
// them, then at its boundary each owned voice's row, its control step and
// the freeing when its envelope 1 has ended, and each channel's controllers
// and patch.
void SynthEngine::controlChunk(int k) {
    FrameStages& st = *frameStages;
    FrameStages::Chunk& chunk = st.chunk(k);
    chunk.opCount = chunk.rowCount = chunk.speechCount = 0;
    st.recording = &chunk;
    for (int i = 0; i < st.chunkFrames(k); ++i) {
        const int frame = st.roundFrame + k * kStageChunkFrames + i;
        for (; st.nextEvent < st.eventCount && st.events[st.nextEvent].frame <= frame; ++st.nextEvent) {
            if (!stageEvents(st.events[st.nextEvent].stream)) {
                st.failed.store(true, std::memory_order_relaxed);
                return;
            }
        }
        for (int v = 0; v < kVoiceCount; ++v) {
            const int c = voiceChannel[v];
            chunk.sounding[i][v] = -1;
            if (c == kVoiceFree) continue;
            if (chunk.opCount == FrameStages::Chunk::kOps) {
                st.failed.store(true, std::memory_order_relaxed);
                return;
            }
            VoiceControl& control = st.control[v];
            Patch::voiceRow(channelPatch(c), channelControls[c], control, voiceParams[v]);
            control.setControlParams(voiceParams[v]);
            control.stepControl();
            keepRow(voiceParams[v], chunk.frameRows[i][v]);
            chunk.envelopes[i][v] = control.env[0].out;
            chunk.ops[chunk.opCount++] = {uint8_t(v), VoiceOp::Boundary};
            if (control.env[0].stage == Envelope::Off) voiceChannel[v] = kVoiceFree;
            else chunk.sounding[i][v] = int8_t(c);
        }
        for (int c = 0; c < kChannelCount; ++c) {
            std::copy(channelControls[c], channelControls[c] + kChannelControlCount, chunk.controls[i][c]);
            chunk.patches[i][c] = channelPatch(c);
        }
        if (st.failed.load(std::memory_order_relaxed)) return;
        chunk.opEnd[i] = chunk.opCount;
        chunk.speechEnd[i] = chunk.speechCount;
    }
    keptInPlace();
}

// The control pass's records of the chunk it renders; a full record stops
// the stages.
void SynthEngine::stageVoiceStart(int v, int key, int velocity) {
    FrameStages& st = *frameStages;
    FrameStages::Chunk& chunk = *st.recording;
    if (chunk.opCount == FrameStages::Chunk::kOps || chunk.rowCount == FrameStages::Chunk::kRows) {
        st.failed.store(true, std::memory_order_relaxed);
        return;
    }
    const int c = voiceChannel[v];
    VoiceControl& control = st.control[v];
    Patch::voiceRow(channelPatch(c), channelControls[c], control, voiceParams[v]);
    control.setControlParams(voiceParams[v]);
    control.startControl(key, velocity);
    std::copy(voiceParams[v], voiceParams[v] + kVoiceParamCount, chunk.rows[chunk.rowCount]);
    chunk.ops[chunk.opCount++] = {uint8_t(v), VoiceOp::Start, uint8_t(key), uint8_t(velocity), chunk.rowCount++};
}

void SynthEngine::stageVoiceOp(const VoiceOp& op) {
    FrameStages& st = *frameStages;
    FrameStages::Chunk& chunk = *st.recording;
    if (chunk.opCount == FrameStages::Chunk::kOps) st.failed.store(true, std::memory_order_relaxed);
    else chunk.ops[chunk.opCount++] = op;
}

void SynthEngine::stageSpeech(const SpeechEvent& event) {
    FrameStages& st = *frameStages;
    FrameStages::Chunk& chunk = *st.recording;
    if (chunk.speechCount == FrameStages::Chunk::kSpeechEvents) st.failed.store(true, std::memory_order_relaxed);
    else chunk.speech[chunk.speechCount++] = event;
}

// A voice group's frames: each voice's changes in the order they came, then
// its sounding voices side by side, each frame's output kept for the
// channels.
void SynthEngine::voiceChunk(int group, int k) {
    FrameStages& st = *frameStages;
    const FrameStages::Chunk& chunk = st.chunk(k);
    const uint32_t members = st.groupVoices[group];
    const int n = st.frameLength;
    int op = 0;
    for (int i = 0; i < st.chunkFrames(k); ++i) {
        // The frame's changes go through the voices' records field by field;
        // their renders since have taken them out of the nearest cache.
        for (int o = op; o < chunk.opEnd[i]; ++o) {
            const VoiceOp& change = chunk.ops[o];
            if (!(members >> change.voice & 1u)) continue;
            prefetchLines(&voices[change.voice], sizeof(Voice));
            if (change.kind == VoiceOp::Boundary)
                prefetchLines(chunk.frameRows[i][change.voice], sizeof chunk.frameRows[i][change.voice]);
        }
        for (; op < chunk.opEnd[i]; ++op) {
            const VoiceOp& change = chunk.ops[op];
            if (!(members >> change.voice & 1u)) continue;
            Voice& voice = voices[change.voice];
            switch (change.kind) {
            case VoiceOp::Start:
                voice.setAudioParams(chunk.rows[change.row], rates);
                voice.start(change.key, change.velocity, rates);
                break;
            case VoiceOp::Release:
                voice.release();
                break;
            case VoiceOp::Reset:
                voice.init(change.seeds);
                break;
            case VoiceOp::Boundary:
                voice.setAudioParams(chunk.frameRows[i][change.voice], rates);
                voice.aimAmp(chunk.envelopes[i][change.voice]);
                break;
            }
        }
        Voice* sounding[kVoiceCount];
        VoiceScratch* scratch[kVoiceCount];
        int count = 0;
        for (uint32_t rest = members; rest != 0; rest &= rest - 1) {
            const int v = std::countr_zero(rest);
            if (chunk.sounding[i][v] < 0) continue;
            sounding[count] = &voices[v];
            scratch[count++] = &voiceScratch[v];
        }
        renderSounding(sounding, scratch, count, n);
        const int frame = FrameStages::slotFrame(k, i);
        const uint32_t own = st.ownChannels(chunk, group, i);
        uint32_t begun = 0;
        for (int j = 0; j < count; ++j) {
            const int v = int(sounding[j] - voices);
            const float* samples = scratch[j]->voiceBuffer;
            const float* gains = scratch[j]->gain;
            const int c = chunk.sounding[i][v];
            if (own >> c & 1u) {
                // Into the channel's buffer in index order, as a frame
                // alone sums them (first stored as +0 plus the output).
                if (!Voice::amplify(samples, gains, sounding[j]->panLeft, sounding[j]->panRight,
                                    st.strips[frame][c].buffer, n, !(begun >> c & 1u))) {
                    st.failed.store(true, std::memory_order_relaxed);
                    return;
                }
                begun |= 1u << c;
                continue;
            }
            keepFrame(samples, gains, sounding[j]->panLeft, sounding[j]->panRight,
                      dsp::allTame(samples, n) ? 1.0f : 0.0f, st.voiceFrame(frame, v), n);
        }
    }
    keptInPlace();
}

// A channel group's frames: at each boundary the speech synthesizer's
// events and step when channel 15 is the group's, each channel's patch and
// modulation, its voices' outputs in index order (first stored as +0 plus
// its output) and the speech; then the strips side by side.
void SynthEngine::stripChunk(int group, int k) {
    FrameStages& st = *frameStages;
    const FrameStages::Chunk& chunk = st.chunk(k);
    const uint32_t members = st.groupChannels[group];
    const int n = st.frameLength;
    int event = 0;
    for (int i = 0; i < st.chunkFrames(k); ++i) {
        const int frame = FrameStages::slotFrame(k, i);
        SynthEngine::StripOutput* out = st.strips[frame];
        if (members >> kSpeechChannel & 1u) {
            for (; event < chunk.speechEnd[i]; ++event) {
                const SpeechEvent& e = chunk.speech[event];
                if (e.kind == SpeechEvent::NoteOn) speech.noteOn();
                else if (e.kind == SpeechEvent::NoteOff) speech.noteOff();
                else speech.control(e.number, e.value);
            }
            speech.update();
        }
        int held[kChannelCount];
        int heldCount = 0;
        const uint32_t own = st.ownChannels(chunk, group, i);
        for (uint32_t rest = members; rest != 0; rest &= rest - 1) {
            const int c = std::countr_zero(rest);
            Patch::applyToChannel(chunk.patches[i][c], chunk.controls[i][c], channels[c], channelParams[c], rates);
            float* buffer = out[c].buffer;
            bool holds = false, voicesTame = true;
            for (int v = 0; v < kVoiceCount; ++v) {
                if (chunk.sounding[i][v] != c) continue;
                // Summed by the voice group already.
                if (own >> c & 1u) {
                    holds = true;
                    continue;
                }
                // Each product again times 1: the same value to the bit.
                const float* kept = st.voiceFrame(frame, v);
                Voice::amplify(kept, kUnitGains.data(), kept[n], kept[n + 1], buffer, n, !holds);
                voicesTame &= kept[n + 2] != 0.0f;
                holds = true;
            }
            out[c].held = holds;
            if (!voicesTame) {
                st.failed.store(true, std::memory_order_relaxed);
                return;
            }
            if (!holds) continue;
            if (c == kSpeechChannel) speech.render(buffer, n);
            held[heldCount++] = c;
        }
        if (!processStrips(held, heldCount, out, n)) {
            st.failed.store(true, std::memory_order_relaxed);
            return;
        }
    }
}

// The chunk's frames mixed in order into the caller's buffer.
void SynthEngine::mixChunk(int k) {
    FrameStages& st = *frameStages;
    const int n = st.frameLength;
    for (int i = 0; i < st.chunkFrames(k); ++i) {
        mixFrame(n, st.strips[FrameStages::slotFrame(k, i)]);
        const size_t frame = size_t(st.roundFrame + k * kStageChunkFrames + i);
        std::copy(masterMix, masterMix + 2 * n, st.out + 2 * frame * size_t(n));
    }
}
