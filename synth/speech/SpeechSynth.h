// Formant speech synthesizer that sings phoneme texts on channel 15 from the
// sound of that channel's voices: a text reader held at its markers by the
// channel's notes, a frame blend once per control frame, and seven resonators
// with two noise sources per sample.
//
// Threads: update, render, noteOn, noteOff and control run on the audio
// thread; setTexts and init run while the player keeps that thread out.
#pragma once

#include <cstdint>
#include <type_traits>

#include "synth/speech/FormantBlend.h"
#include "synth/speech/FormantFrames.h"

constexpr int kSpeechTextSlots = 64;
// Controller 4 of channel 15: values 0 to 62 select a text, 63 + N sets the
// speed to N control frames per duration step.
constexpr int kSpeechTextController = 4;
constexpr int kSpeechSpeedValueBase = 63;

struct ResonatorMemory {
    float y1;
    float y2;
};

// Everything a reset clears, in one block. Resonator k always runs on
// coefficients a, b, c of resonator k in the current set, so the memories
// need no reference to them.
struct SpeechState {
    SpeechCoeffs current;  // in use, glided towards the target every sample
    SpeechCoeffs target;   // the last blend's result
    ResonatorMemory resonators[kResonatorCount];
    float previousSource;
    uint32_t noiseState;
    float noiseMemory;
    // The text reader.
    int32_t ticksLeft;   // control frames left in the running duration step
    int32_t frameSlot;   // slot of the running frame in the phoneme's list; 4 after a reset
    int32_t stepsLeft;   // duration steps of the running frame after the running one
    int32_t phoneme;     // entry of the running phoneme
    int32_t multiplier;  // duration multiplier of the running phoneme
    float blendStep;     // 1 / (control frames of the running frame)
    const char* textStart;
    const char* textPos;
    int32_t fromFrame;
    int32_t toFrame;
    int32_t waitNoteOn;   // held at a "!"
    int32_t waitNoteOff;  // held at a "_"
    // The two low-cut stages and the output resonator.
    float smoothing1;
    float smoothing2;
    ResonatorMemory outputFilter;
};
static_assert(std::is_trivially_copyable_v<SpeechState>);

struct SpeechSynth : SpeechState {
    // Kept across init and reset: the song's texts and the module settings.
    const char* texts[kSpeechTextSlots] = {};
    int32_t textSlot = 0;  // the slot the reader is in
    int32_t speed = 3;  // control frames per duration step
    float formantScale = 1.0f;
    SpeechRates rates = {};
    FormantFrame frames[kFrameCount] = {};
    float outputCoeffs[3] = {};

    void setSampleRate(int32_t rate);
    void init();
    void reset();
    void setTexts(const char* const* table);
    // New texts in every slot; the reader stays in its slot, at the same
    // offset (or the new text's end, if that comes first).
    void replaceTexts(const char* const* table);
    void control(int number, int value);
    void noteOn() { waitNoteOn = 0; }
    void noteOff() { waitNoteOff = 0; }
    void update();
    // Reads the left samples of n stereo frames, overwrites both sides.
    void render(float* buffer, int n);

    // One output of the smoothed noise generator.
    float nextNoise();

private:
    void selectText(int slot);
    void startFrame();
    bool readItem();
    void readPhoneme();
};
