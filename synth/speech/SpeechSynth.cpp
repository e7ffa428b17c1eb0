#include "synth/speech/SpeechSynth.h"

// Least body until the speech synthesizer is built: passes the voices through.
void SpeechSynth::setSampleRate(int32_t) {}
void SpeechSynth::init() { speed = 3; formantScale = 1.0f; reset(); }
void SpeechSynth::reset() {}
void SpeechSynth::setTexts(const char* const* table) {
    for (int i = 0; i < kSpeechTextSlots; ++i) texts[i] = table[i];
}
void SpeechSynth::control(int, int) {}
void SpeechSynth::noteOn() {}
void SpeechSynth::noteOff() {}
void SpeechSynth::update() {}
void SpeechSynth::render(float*, int) {}
