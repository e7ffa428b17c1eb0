// The software synthesizer as a whole: 32 voices, 16 channel strips, the
// speech synthesizer on channel 15 and the master section, run in control
// frames of 128 samples at 44100 Hz.
//
// This is the core the engine front drives (EngineFront.h); hosts, the player
// and the tools go through the front, the engine's own tests reach in here.
//
// Threads: render and processEvents run on the audio thread only; init,
// setBank and setGlobalParams run on it too, or while its owner keeps it out.
#pragma once

#include <cstdint>
#include <type_traits>

#include "synth/CacheLine.h"
#include "synth/EngineResult.h"
#include "synth/GlobalParams.h"
#include "synth/Patch.h"
#include "synth/RateConstants.h"
#include "synth/SeedSource.h"
#include "synth/WorkSplit.h"
#include "synth/fx/Channel.h"
#include "synth/fx/Compressor.h"
#include "synth/fx/MasterCut.h"
#include "synth/fx/ModDelay.h"
#include "synth/fx/Reverb.h"
#include "synth/speech/SpeechSynth.h"
#include "synth/voice/Voice.h"

constexpr int kVoiceCount = 32;
constexpr int kChannelCount = 16;
constexpr int kSpeechChannel = 15;
constexpr int kChorusLineLength = 2048;
constexpr int kGlobalDelayLineLength = 32768;
constexpr uint32_t kAllChannels = 0xFFFFu;
constexpr int32_t kVoiceFree = -1;      // the voiceChannel entry of a voice no channel owns
constexpr uint8_t kEndOfStream = 0xFD;  // the byte that ends an event stream
constexpr int kRunFrames = 16;          // frames rendered in one run at most

// Data bytes that follow a status byte 0x80 to 0xFF in an event stream.
int messageDataBytes(uint8_t status);

// An event stream that takes effect before the start of one frame of a
// renderFrames call (0: its first).
struct FrameEvent {
    int32_t frame;
    const uint8_t* stream;  // ended by kEndOfStream; the caller keeps it
};

struct FrameStages;
struct VoiceOp;
struct SpeechEvent;

// True for a rate whose control frame fits the frame buffers.
bool sampleRateFits(int32_t rate);

// The engine's state block: plain data, cleared to zero as a whole by init.
struct EngineState {
    const uint8_t* patchBank;
    uint32_t programCount;  // programs the bank holds, counted once at init
    uint8_t runningStatus;
    uint32_t noteCounter;
    int32_t sampleRate;
    int32_t voiceChannel[kVoiceCount];
    uint32_t voiceStamp[kVoiceCount];
    uint8_t channelControls[kChannelCount][kChannelControlCount];
    int32_t samplesLeft;
    float voiceParams[kVoiceCount][kVoiceParamCount];
    Voice voices[kVoiceCount];
    float channelParams[kChannelCount][kChannelParamCount];
    Channel channels[kChannelCount];
    float globalParams[kGlobalParamCount];
    Reverb reverb;
    ModDelay globalDelay;
    Compressor masterCompressor;
    MasterCut masterCut;
    // Read by every piece, so not on a line with the master cut, which the
    // frames' mixes write.
    alignas(kCacheLine) RateConstants rates;
};
static_assert(std::is_trivially_copyable_v<EngineState>);

struct SynthEngine : EngineState {
    // Outside the cleared block: delay-line memory, frame buffers, the speech
    // synthesizer (whose text table survives init) and the seed source.
    alignas(kCacheLine) float chorusLines[kChannelCount][2][kChorusLineLength];
    float globalDelayLines[2][kGlobalDelayLineLength];
    float masterMix[2 * kMaxFrameLength];
    float reverbSendBus[kMaxFrameLength];
    float delaySendBus[kMaxFrameLength];
    // The frame's voices and strips, rendered before they are summed in
    // order, each on cache lines of its own (the sets' threads write them
    // side by side, the mix's reads the strips): each sounding voice's work
    // buffers, and whether its output stayed tame; each channel's compressor
    // memory and, for each frame of a run (frames whose boundaries lie
    // within one render call, mixed while the later ones render), its strip
    // output; and each frame's finished mix.
    VoiceScratch voiceScratch[kVoiceCount];
    struct alignas(kCacheLine) TameFlag {
        bool tame;
    };
    TameFlag voiceTame[kVoiceCount];
    alignas(kCacheLine) float channelScratch[kChannelCount][cacheLineFloats(2 * kMaxFrameLength)];
    // A channel's buffer (its voices' sum, then the strip's output), its
    // levels, whether it held a voice and whether its strip stayed tame.
    struct alignas(kCacheLine) StripOutput {
        float buffer[2 * kMaxFrameLength];
        Channel::Levels levels;
        bool held;
        bool tame;
    };
    StripOutput stripOutputs[kRunFrames][kChannelCount];
    float runMixes[kRunFrames][2 * kMaxFrameLength];  // when a run holds more than one frame
    float compressorScratch[2 * kMaxFrameLength];
    alignas(kCacheLine) SpeechSynth speech;
    alignas(kCacheLine) SeedSource seeds;
    // Bit c set: channel c is heard. A muted channel still runs its voices and
    // its strip; its output goes into the discard buses instead of the mix and
    // the sends. Survives init; all channels are heard by default.
    uint32_t channelMask = kAllChannels;
    // Survives init and copyFrom: the front end's threads for a frame's
    // pieces (none by default).
    WorkSplit workSplit;
    // Survives init and copyFrom: the records and outputs of renderFrames'
    // stages (FrameStages.h), which it uses with a split of more than one
    // thread; the front end's, allocated at setup (none by default).
    FrameStages* frameStages = nullptr;

    // Resets the whole engine on a trusted bank; refuses a rate that does not
    // fit (sampleRateFits) and then leaves the engine as it was.
    EngineResult init(const uint8_t* bank, int32_t rate);
    // Plays from another trusted bank (null: none) from the next frame on,
    // without a reset.
    void setBank(const uint8_t* bank);
    // Makes this engine an exact copy of other, which goes on to sound the
    // same sample for sample: the delay units are pointed at this engine's
    // own lines. Not on the audio thread of either engine.
    void copyFrom(const SynthEngine& other);
    void setGlobalParams(const uint8_t* block);
    // Interleaved form when outRight is null; planar (stored or added) otherwise.
    void render(float* out, uint32_t count, float* outRight, int add);
    void renderFrame(int n);
    void processEvents(const uint8_t* stream);
    // frames whole control frames from a frame boundary into out (interleaved,
    // 2 * frames * frame length floats), each frame after the streams of the
    // events that name it (in frame order, each frame's in the order given):
    // the same samples, to the bit, as processEvents and a render of one
    // frame, frame after frame. False when the engine could not render them
    // so: its state is then not that of those calls, and the caller starts
    // again from an engine it trusts.
    bool renderFrames(float* out, int frames, const FrameEvent* events, int eventCount);

    void getVoiceCounts(uint32_t out[kChannelCount + 1]) const;
    void getChannelPrograms(uint32_t out[kChannelCount]) const;
    int32_t getFrameLength() const { return rates.frameLength; }

    // The patch of a channel's current program.
    const uint8_t* channelPatch(int channel) const;
    // The modulation matrix on one voice (none for a free voice) or channel.
    void applyPatchToVoice(int voice);
    void applyPatchToChannel(int channel);

private:
    // A run: the frames whose boundaries lie within one render call (no
    // event can come between them), at most kRunFrames. Its channels go to
    // sets, at most one per thread; each set renders its channels' voices
    // side by side and then their strips, frame after frame. A frame's mix
    // and master section follow once every set has rendered that frame and
    // the frame before has been mixed. A set stops after a frame in which a
    // voice or strip of its own ran away; once a round of pieces is over,
    // the earliest such frame is settled (as one frame at a time would:
    // every set that went past it found no runaway there) and the stopped
    // sets go on in the next round.
    enum class SetFrame : uint8_t { Pending, Rendered, RanAway, Skipped };
    void renderRun(int frames, int n, bool boundary);
    void planSets();
    // Rough costs of a frame's parts, in about 500 cycles: a sounding voice's
    // by the oscillators and filters it runs (as its last parameters set
    // them); a channel's strip with its voices' sum, and the speech on top
    // on channel 15; an idle channel's; the mix and master section.
    static int voiceWeight(const Voice& voice);
    static constexpr int kStripWeight = 10, kSpeechWeight = 30, kIdleWeight = 2, kMixWeight = 30;
    void planRound();
    void runPieces();
    static void renderPiece(void* engine, int k);
    void renderSet(int set, int frame);
    void renderVoices(uint32_t voiceSet);
    // The voices' audio for one frame, side by side (each in its own scratch).
    static void renderSounding(Voice* const* sounding, VoiceScratch* const* scratch, int count, int n);
    bool gatherChannel(int c, uint32_t planned, StripOutput& out);
    // The strips of the channels held[0] to held[count - 1] side by side on
    // their buffers among outputs, each output's levels and tame flag set.
    // False when one ran away.
    bool processStrips(const int* held, int count, StripOutput* outputs, int n);
    void mixRunFrame(int frame);
    // Silences the voices and strips of the given channels (bit c: channel
    // c) that ran away in a frame of the run, in channel order.
    void settleFrame(int frame, uint32_t channels);
    // The strips in channel order into the mix and the sends, then the
    // master section.
    void mixFrame(int n, const StripOutput* strips);
    int runFrames = 0;    // of the run under way
    int heardFrame = 0;   // the run's frame being handed out
    // While a run renders: the caller's interleaved buffer, and how many of
    // the run's first frames lie whole within it (their mixes go there, not
    // through runMixes). Then the run's frames that are in place already.
    float* runOutput = nullptr;
    int runOutputFrames = 0;
    int heardInPlace = 0;
    bool runBoundary = false;  // each frame of the run starts with its boundary's updates
    int pieceFrameLength = 0;
    int setCount = 0;
    int setStart[kChannelCount + 1];
    int setChannels[kChannelCount];  // set by set, the heaviest channel first
    int setLane[kChannelCount];
    uint32_t setMask[kChannelCount];  // bit c: channel c belongs to the set
    // Set by set, frame by frame; each written by the thread of its set.
    struct alignas(kCacheLine) SetFrames {
        SetFrame frame[kRunFrames];
    };
    SetFrames setFrames[kChannelCount];
    // Bit v: voice v sounded in channel c when the run was planned. A set's
    // piece looks only at the voices of its own channels.
    uint32_t plannedVoices[kChannelCount];
    // The voiceScratch each planned voice works in.
    int voiceSlot[kVoiceCount];
    // The thread each channel's set ran on the run before, so that its
    // voices and strip stay in that processor's cache.
    int channelLane[kChannelCount] = {};
    // The round under way: piece k renders set pieceSet[k] (-1: the mix) of
    // frame pieceFrame[k].
    WorkPlan plan;
    int8_t pieceSet[kMaxWorkPieces];
    uint8_t pieceFrame[kMaxWorkPieces];
    int pieceWaits[kMaxWorkPieces];
    int pieceFirstFollower[kMaxWorkPieces + 1];
    int pieceFollowers[2 * kMaxWorkPieces];
    int pieceLanes[kMaxWorkPieces];
    // The run's frames mixed so far: written by the mixes while the sets
    // read the plan above, so on a line of its own.
    alignas(kCacheLine) int runMixed = 0;

    void silenceVoice(int v);
    void clearSharedEffects();

    // The event interpreter, on the engine's voices (LiveEvents) or for a
    // staged render on their control copies (StagedEvents). False: the
    // stream holds what the target cannot take (a reset while staged).
    struct LiveEvents;
    struct StagedEvents;
    template <class Target>
    bool interpret(const uint8_t* stream, Target& target);
    template <class Target>
    void noteOff(Target& target, int channel, int key);
    template <class Target>
    void noteOn(Target& target, int channel, int key, int velocity);
    template <class Target>
    void controller(Target& target, int channel, int number, int value);
    void programChange(int channel, int program);

    // renderFrames in stages (FrameStages.h): chunks of frames through the
    // control pass, the voice groups, the channel groups and the mix.
    bool renderStaged(float* out, int frames, const FrameEvent* events, int eventCount);
    void planStageGroups();
    bool planChannelGroups();
    void planStageRound(int chunks);
    static void renderStagePiece(void* engine, int k);
    void controlChunk(int k);
    void voiceChunk(int group, int k);
    void stripChunk(int group, int k);
    void mixChunk(int k);
    bool stageEvents(const uint8_t* stream);
    void stageVoiceStart(int v, int key, int velocity);
    void stageVoiceOp(const VoiceOp& op);
    void stageSpeech(const SpeechEvent& event);
};
