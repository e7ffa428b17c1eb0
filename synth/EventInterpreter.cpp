// The engine's event interpreter: reads an event stream with running status,
// allocates voices by the polyphony and age rules, keeps each channel's
// program and controllers, and forwards channel 15's events to the speech
// synthesizer.
#include <cstdint>

#include "synth/FpEnvironment.h"
#include "synth/FrameStages.h"
#include "synth/Patch.h"
#include "synth/SynthEngine.h"

namespace {

constexpr uint8_t kSystemReset = 0xFF;
constexpr uint8_t kStatusBit = 0x80;
constexpr int kAllSoundOff = 120;
constexpr int kAllNotesOffFirst = 123;
constexpr int kAllNotesOffLast = 127;
constexpr int kLastStoredController = 7;

enum Kind : uint8_t {
    NoteOff = 0x8,
    NoteOn = 0x9,
    PolyPressure = 0xA,
    Controller = 0xB,
    ProgramChange = 0xC,
    ChannelPressure = 0xD,
    PitchBend = 0xE,
    System = 0xF,
};

// Data bytes of each message kind, by the status byte's high nibble less 8.
constexpr int kDataBytes[8] = {2, 2, 2, 2, 1, 1, 2, 0};

}  // namespace

int messageDataBytes(uint8_t status) { return kDataBytes[status >> 4 & 0x7]; }

// The engine's own voices, as the events come.
struct SynthEngine::LiveEvents {
    SynthEngine& e;
    VoiceControl& voice(int v) { return e.voices[v]; }
    void start(int v, int key, int velocity) {
        e.applyPatchToVoice(v);
        e.voices[v].start(key, velocity, e.rates);
    }
    void release(int v) { e.voices[v].release(); }
    void reset(int v) { e.voices[v].init(e.seeds); }
    void speechNoteOn() { e.speech.noteOn(); }
    void speechNoteOff() { e.speech.noteOff(); }
    void speechControl(int number, int value) { e.speech.control(number, value); }
    bool systemReset() {
        // The engine runs at this rate already: the reset cannot be refused.
        static_cast<void>(e.init(e.patchBank, e.sampleRate));
        return true;
    }
};

// The control pass of a staged render: the voices' control copies, each
// change recorded for the voices' own replay (FrameStages.h).
struct SynthEngine::StagedEvents {
    SynthEngine& e;
    VoiceControl& voice(int v) { return e.frameStages->control[v]; }
    void start(int v, int key, int velocity) { e.stageVoiceStart(v, key, velocity); }
    void release(int v) {
        e.frameStages->control[v].release();
        e.stageVoiceOp({uint8_t(v), VoiceOp::Release});
    }
    void reset(int v) {
        VoiceOp op{uint8_t(v), VoiceOp::Reset};
        op.seeds = VoiceSeeds::draw(e.seeds);
        e.frameStages->control[v].initControl(op.seeds);
        e.stageVoiceOp(op);
    }
    void speechNoteOn() { e.stageSpeech({SpeechEvent::NoteOn}); }
    void speechNoteOff() { e.stageSpeech({SpeechEvent::NoteOff}); }
    void speechControl(int number, int value) {
        e.stageSpeech({SpeechEvent::Control, uint8_t(number), uint8_t(value)});
    }
    // A reset is not staged: the caller renders frame by frame instead.
    bool systemReset() { return false; }
};

void SynthEngine::processEvents(const uint8_t* stream) {
    FpEnvironmentGuard fpGuard;
    LiveEvents live{*this};
    interpret(stream, live);
}

bool SynthEngine::stageEvents(const uint8_t* stream) {
    StagedEvents staged{*this};
    return interpret(stream, staged);
}

template <class Target>
bool SynthEngine::interpret(const uint8_t* stream, Target& target) {
    const uint8_t* pos = stream;
    for (;;) {
        const uint8_t byte = *pos;
        if (byte & kStatusBit) {
            if (byte == kEndOfStream) return true;
            runningStatus = byte;
            ++pos;
        }
        if (runningStatus == 0) return true;
        // A handler takes its data bytes as they stand, whatever their value
        // (a value sum above 127 is still a data byte here), but none steps
        // past an FD: a message that runs into one ends the stream there.
        const int length = messageDataBytes(runningStatus);
        for (int i = 0; i < length; ++i)
            if (pos[i] == kEndOfStream) return true;
        const int channel = runningStatus & 0x0F;
        switch (runningStatus >> 4) {
        case NoteOff:
            noteOff(target, channel, pos[0]);
            pos += 2;
            break;
        case NoteOn:
            if (pos[1] == 0) noteOff(target, channel, pos[0]);
            else noteOn(target, channel, pos[0], pos[1]);
            pos += 2;
            break;
        case PolyPressure:
        case PitchBend:
            pos += 2;
            break;
        case Controller:
            controller(target, channel, pos[0], pos[1]);
            pos += 2;
            break;
        case ProgramChange:
            programChange(channel, pos[0] & 0x7F);
            pos += 1;
            break;
        case ChannelPressure:
            pos += 1;
            break;
        case System:
            if (runningStatus == kSystemReset) {
                if (!target.systemReset()) return false;
            } else if (!(*pos & kStatusBit)) {
                // Other system messages carry no data; a data byte behind one
                // has no meaning and ends the stream rather than looping on it.
                return true;
            }
            break;
        default:
            return true;
        }
    }
}

template <class Target>
void SynthEngine::noteOff(Target& target, int channel, int key) {
    if (channel == kSpeechChannel) target.speechNoteOff();
    for (int v = 0; v < kVoiceCount; ++v) {
        if (voiceChannel[v] == channel && target.voice(v).note == key && target.voice(v).gate) {
            target.release(v);
            return;
        }
    }
}

template <class Target>
void SynthEngine::noteOn(Target& target, int channel, int key, int velocity) {
    if (channel == kSpeechChannel) target.speechNoteOn();
    const uint8_t* patch = channelPatch(channel);
    const int limit = patch[Patch::kPolyphonyOffset];
    int held = 0;
    for (int v = 0; v < kVoiceCount; ++v) held += voiceChannel[v] == channel;

    // The voice with the smallest stamp among those accepted (and, with
    // releasedOnly, released); the upward scan gives ties to the lowest index.
    auto oldest = [&](auto accept, bool releasedOnly) {
        int best = -1;
        for (int v = 0; v < kVoiceCount; ++v) {
            if (!accept(v) || (releasedOnly && target.voice(v).gate)) continue;
            if (best < 0 || voiceStamp[v] < voiceStamp[best]) best = v;
        }
        return best;
    };
    auto anyVoice = [](int) { return true; };
    auto ownVoice = [&](int v) { return voiceChannel[v] == channel; };

    int chosen = -1;
    if (held < limit) {
        for (int v = 0; v < kVoiceCount && chosen < 0; ++v)
            if (voiceChannel[v] == kVoiceFree) chosen = v;
        if (chosen < 0) chosen = oldest(anyVoice, true);
        if (chosen < 0) chosen = oldest(anyVoice, false);
    } else {
        chosen = oldest(ownVoice, true);
        if (chosen < 0) chosen = oldest(ownVoice, false);
    }
    // A program of polyphony 0 on a channel that holds no voice has no
    // candidate: the note is dropped.
    if (chosen < 0) return;

    voiceChannel[chosen] = channel;
    voiceStamp[chosen] = noteCounter++;
    target.start(chosen, key, velocity);
}

template <class Target>
void SynthEngine::controller(Target& target, int channel, int number, int value) {
    if (number >= 1 && number <= kLastStoredController) {
        channelControls[channel][number] = uint8_t(value);
        if (channel == kSpeechChannel) target.speechControl(number, value);
    } else if (number == kAllSoundOff) {
        for (int v = 0; v < kVoiceCount; ++v) {
            if (voiceChannel[v] != channel) continue;
            target.reset(v);
            voiceChannel[v] = kVoiceFree;
        }
    } else if (number >= kAllNotesOffFirst && number <= kAllNotesOffLast) {
        if (channel == kSpeechChannel) target.speechNoteOff();
        for (int v = 0; v < kVoiceCount; ++v)
            if (voiceChannel[v] == channel) target.release(v);
    }
}

void SynthEngine::programChange(int channel, int program) {
    if (program != channelControls[channel][0]) {
        channelControls[channel][0] = uint8_t(program);
        for (int v = 0; v < kVoiceCount; ++v)
            if (voiceChannel[v] == channel) voiceChannel[v] = kVoiceFree;
    }
    for (int k = 1; k < kLastStoredController; ++k) channelControls[channel][k] = 0;
}
