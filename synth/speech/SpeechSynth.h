// Formant speech synthesizer that sings phoneme texts on channel 15 from the
// sound of that channel's voices.
#pragma once

#include <cstdint>

constexpr int kSpeechTextSlots = 64;

struct SpeechSynth {
    const char* texts[kSpeechTextSlots] = {};  // survives re-initialisation
    int32_t speed = 3;
    float formantScale = 1.0f;

    void setSampleRate(int32_t rate);
    void init();
    void reset();
    void setTexts(const char* const* table);
    void control(int number, int value);
    void noteOn();
    void noteOff();
    void update();
    // Reads the left samples of n stereo frames, overwrites both sides.
    void render(float* buffer, int n);
};
