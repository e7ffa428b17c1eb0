// One sounding note: three oscillators, two filters, a shaper and an amplifier
// driven by envelope 1, panned into its channel's stereo buffer.
#pragma once

#include <cstdint>

#include "synth/RateConstants.h"
#include "synth/SeedSource.h"
#include "synth/voice/Envelope.h"
#include "synth/voice/Lfo.h"
#include "synth/voice/Oscillator.h"
#include "synth/voice/Shaper.h"
#include "synth/voice/StateVariableFilter.h"

constexpr int kVoiceParamCount = 59;
constexpr int kMaxFrameLength = 280;

// Mono work buffers shared by all voices; only one voice renders at a time.
struct VoiceScratch {
    float voiceBuffer[kMaxFrameLength];
    float filterBuffer[kMaxFrameLength];
};

struct Voice {
    int32_t note = 0;
    float velocity = 0.0f;
    int32_t gate = 0;
    float amp = 0.0f;
    float ampStep = 0.0f;
    float transpose = 0.0f;
    int32_t filterRouting = 0;
    float panLeft = 0.0f;
    float panRight = 0.0f;
    float filter1Mix = 0.0f;
    float filter2Mix = 0.0f;
    int32_t oscKeySync = 0;
    Oscillator osc[3];
    StateVariableFilter filter[2];
    Envelope env[2];
    Lfo lfo[2];
    Shaper shaper;

    void init(SeedSource& seeds);
    void setParams(const float* p, const RateConstants& rc);
    void start(int32_t newNote, int32_t newVelocity, const RateConstants& rc);
    void release();
    void update();
    // Adds n samples into the interleaved stereo channel buffer.
    void render(float* channelBuffer, int n, VoiceScratch& scratch);
};
