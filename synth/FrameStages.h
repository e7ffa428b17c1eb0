// What renderFrames keeps while it renders a long stretch of frames in
// stages on several threads (SynthEngine::renderStaged): the stretch goes in
// rounds of chunks of frames, each chunk through four kinds of piece.
// - The control pass (one piece a chunk, in chunk order): the events, the
//   voice allocation, each owned voice's modulation row and its envelopes
//   and LFOs, on control copies of the voices. It records what the other
//   pieces replay: per voice its changes in order, per frame which voices
//   sound on which channel, each channel's controllers and patch, and the
//   speech synthesizer's events.
// - Voice groups (fixed voices for the round): each replays its voices'
//   changes and renders its sounding voices side by side, frame after
//   frame, keeping what each frame's amplifier reads.
// - Channel groups: each channel's voices summed in index order, the speech
//   on channel 15, the strips side by side, kept per frame.
// - The mix of each frame, in frame order, into the caller's buffer.
// Every unit does what it does frame by frame, in the same order; only who
// does it and when changes. Allocated at setup by the front end, never on
// the audio thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>

#include "synth/CacheLine.h"
#include "synth/SynthEngine.h"
#include "synth/WorkSplit.h"
#include "synth/voice/Voice.h"

constexpr int kStageChunkFrames = 16;  // frames in a chunk
// The chunks whose records and outputs are kept at once: chunk k's in slot
// k mod kStageSlots, so chunk k's pieces wait until those of chunk
// k - kStageSlots no longer read what they write.
constexpr int kStageSlots = 4;
constexpr int kStageFrames = kStageChunkFrames * kStageSlots;
constexpr int kMaxVoiceGroups = 8;
constexpr int kMaxStripGroups = 8;

// A change of one voice in a frame, replayed on the voice in the order the
// control pass made it.
struct VoiceOp {
    enum Kind : uint8_t {
        Start,     // the row's parameters, then the note starts
        Release,   // the gate closes
        Reset,     // the sub-units start again from the seeds
        Boundary,  // the frame's row and envelope 1's output, kept with the chunk
    };
    uint8_t voice;
    Kind kind;
    uint8_t key = 0;
    uint8_t velocity = 0;
    int32_t row = 0;  // Start
    VoiceSeeds seeds = {};  // Reset
};

struct SpeechEvent {
    enum Kind : uint8_t { NoteOn, NoteOff, Control };
    Kind kind;
    uint8_t number = 0;
    uint8_t value = 0;
};

struct FrameStages {
    // What the control pass records for one chunk.
    struct alignas(kCacheLine) Chunk {
        static constexpr int kOps = kStageChunkFrames * kVoiceCount + 256;
        static constexpr int kRows = 256;  // for the notes that start
        static constexpr int kSpeechEvents = 256;
        int opCount, rowCount, speechCount;
        // The ops and speech events of frame i end at these counts.
        int opEnd[kStageChunkFrames];
        int speechEnd[kStageChunkFrames];
        // The channel each voice sounds on in the frame, -1 for none.
        int8_t sounding[kStageChunkFrames][kVoiceCount];
        uint8_t controls[kStageChunkFrames][kChannelCount][kChannelControlCount];
        const uint8_t* patches[kStageChunkFrames][kChannelCount];
        VoiceOp ops[kOps];
        SpeechEvent speech[kSpeechEvents];
        float rows[kRows][kVoiceParamCount];
        // Each owned voice's row at each frame's boundary, on whole lines,
        // and envelope 1's output after the control step: the voice groups
        // take them as they are, their voices' envelopes and LFOs left to
        // the control copies.
        static constexpr int kFrameRowFloats = cacheLineFloats(kVoiceParamCount);
        alignas(kCacheLine) float frameRows[kStageChunkFrames][kVoiceCount][kFrameRowFloats];
        float envelopes[kStageChunkFrames][kVoiceCount];
    };
    Chunk chunks[kStageSlots];
    Chunk& chunk(int k) { return chunks[k % kStageSlots]; }
    // Where frame i of chunk k keeps its outputs.
    static int slotFrame(int k, int i) { return k % kStageSlots * kStageChunkFrames + i; }

    // Each voice's frame for its amplifier: the shaped samples times their
    // gains, then the pan left and right and whether the samples stayed tame
    // (1 or 0), frame by frame of the slots, each on whole cache lines.
    static constexpr int kMaxVoiceFrame = cacheLineFloats(kMaxFrameLength + 3);
    float voiceFrames[kStageFrames * kVoiceCount * kMaxVoiceFrame];
    int voiceFrameFloats;  // for the frame length of the call
    float* voiceFrame(int frame, int v) { return voiceFrames + (frame * kVoiceCount + v) * voiceFrameFloats; }
    SynthEngine::StripOutput strips[kStageFrames][kChannelCount];

    // The control pass's copies of the voices.
    VoiceControl control[kVoiceCount];

    // The call and the round under way.
    float* out;
    const FrameEvent* events;
    int eventCount;
    int nextEvent;
    int roundFrame;  // the call's frame the round starts at
    int roundFrames;
    int frameLength;
    int chunkFrames(int k) const { return std::min(kStageChunkFrames, roundFrames - k * kStageChunkFrames); }
    Chunk* recording;  // the control pass's chunk

    // The groups of the round: bit v, voice v; bit c, channel c.
    int voiceGroups;
    int stripGroups;
    uint32_t groupVoices[kMaxVoiceGroups];
    uint32_t groupChannels[kMaxStripGroups];
    int stripLane[kMaxStripGroups];  // the thread each channel group runs best on
    // Voice group g and channel group g are the same channels' (channel
    // plans): where all of a channel's sounding voices lie in its group in a
    // frame, the voice group sums them into the channel's buffer itself.
    bool channelPlans;
    // The channels of group g whose voices all lie in it in frame i.
    uint32_t ownChannels(const Chunk& chunk, int g, int i) const {
        if (!channelPlans) return 0;
        uint32_t foreign = 0;
        for (uint32_t rest = ~groupVoices[g]; rest != 0; rest &= rest - 1) {
            const int c = chunk.sounding[i][std::countr_zero(rest)];
            if (c >= 0) foreign |= 1u << c;
        }
        return groupChannels[g] & ~foreign;
    }
    int voiceLane[kVoiceCount] = {};  // the group each voice had the round before
    int piecesPerChunk() const { return 2 + voiceGroups + stripGroups; }

    // The round's pieces, chunk by chunk: the control pass, the voice
    // groups, the channel groups, the mix.
    WorkPlan plan;
    int waits[kMaxWorkPieces];
    int firstFollower[kMaxWorkPieces + 1];
    int followers[kMaxWorkPieces * (kMaxVoiceGroups + 3)];
    int lanes[kMaxWorkPieces];

    // Set by a piece that found what the stages cannot render (a runaway, a
    // reset, records full): the pieces after it do nothing.
    alignas(kCacheLine) std::atomic<bool> failed;
};
