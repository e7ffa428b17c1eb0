#include "synth/speech/SpeechSynth.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "synth/Dsp.h"
#include "synth/speech/PhonemeTable.h"

namespace {
constexpr int kFormantController = 5;  // scales every resonator frequency
constexpr int kLastTextValue = 62;
constexpr int kResetFrameSlot = 4;  // past the last slot: the next update reads on

// A null text reads as this one: an empty text, silence repeated.
constexpr const char* kEmptyText = "";

// A duration multiplier beyond any sung length. Capping it keeps a long digit
// run in a text from overflowing the frame length and the fraction below.
constexpr int32_t kMaxMultiplier = 1000000;

// The output resonator lifts the treble: gain 1 at low frequencies, about 2
// at 6 kHz and 7.3 at 12 kHz (at 44100 Hz), after the formants' own roll-off.
constexpr float kOutputFreqHz = 12000.0f;
constexpr float kOutputBandwidthHz = 4000.0f;
constexpr float kOutputGain = 2.0f;

// Each low-cut stage subtracts a one-pole smoothing of its input: a cut below
// about 85 Hz at 44100 Hz.
constexpr float kLowCutCoeff = 0.012f;

// The noise generator's pole and output scale.
constexpr float kNoisePole = 0.75f;
constexpr float kNoiseScale = 0.25f;

bool isMarker(char c) { return c == '!' || c == '_'; }

// At speed 0 a step lasts one control frame, as at speed 1: the reader never
// divides by zero and its fraction stays within [0, 1).
int32_t effectiveSpeed(int32_t speed) { return speed > 0 ? speed : 1; }

float stepResonator(ResonatorMemory& m, const float* abc, float x) {
    float y = abc[2] * m.y2 + abc[1] * m.y1;
    y = y + abc[0] * x;
    m.y2 = m.y1;
    m.y1 = y;
    return y;
}
// One output of the smoothed noise generator from its state.
float noiseStep(uint32_t& state, float& memory) {
    state = dsp::nextRandom(state);
    // The top 23 bits as the mantissa of a float in [2, 4), minus 3: [-1, 1).
    const float x = std::bit_cast<float>((state >> 9) | 0x40000000u) - 3.0f;
    memory = memory * kNoisePole + x;
    return memory * kNoiseScale;
}
}  // namespace

void SpeechSynth::setSampleRate(int32_t rate) { rates = makeSpeechRates(rate); }

void SpeechSynth::init() {
    buildFormantFrames(frames);
    formantScale = 1.0f;
    speed = 3;
    reset();
    selectText(0);
    resonatorCoeffs(kOutputFreqHz, kOutputBandwidthHz, kOutputGain, rates, outputCoeffs);
}

void SpeechSynth::reset() {
    std::memset(static_cast<void*>(static_cast<SpeechState*>(this)), 0, sizeof(SpeechState));
    blendFrames(frames[kRestFrame], frames[kRestFrame], 0.0f, formantScale, rates, current);
    target = current;
    fromFrame = toFrame = kRestFrame;
    frameSlot = kResetFrameSlot;
}

void SpeechSynth::selectText(int slot) {
    textSlot = slot;
    const char* text = texts[slot];
    textStart = textPos = text != nullptr ? text : kEmptyText;
}

void SpeechSynth::setTexts(const char* const* table) {
    for (int i = 0; i < kSpeechTextSlots; ++i) texts[i] = table[i];
    selectText(0);
}

void SpeechSynth::replaceTexts(const char* const* table) {
    const size_t offset = size_t(textPos - textStart);
    for (int i = 0; i < kSpeechTextSlots; ++i) texts[i] = table[i];
    selectText(textSlot);
    textPos = textStart + std::min(offset, std::strlen(textStart));
}

void SpeechSynth::control(int number, int value) {
    if (number == kSpeechTextController) {
        if (value <= kLastTextValue) {
            reset();
            selectText(value);
        } else {
            speed = value - kSpeechSpeedValueBase;
        }
    } else if (number == kFormantController) {
        formantScale = dsp::pow2(static_cast<float>(value - 64) / 128.0f);
    }
}

void SpeechSynth::startFrame() {
    fromFrame = toFrame;
    toFrame = kPhonemes[phoneme].frames[frameSlot];
    const float duration = frames[toFrame].values[kColDuration];
    int32_t steps = dsp::roundToInt(static_cast<float>(multiplier) * duration);
    if (steps == 0) steps = 1;
    blendStep = 1.0f / static_cast<float>(steps * effectiveSpeed(speed));
    stepsLeft = steps - 1;
}

void SpeechSynth::readPhoneme() {
    multiplier = 0;
    while (*textPos >= '0' && *textPos <= '9') {
        multiplier = multiplier * 10 + (*textPos - '0');
        if (multiplier > kMaxMultiplier) multiplier = kMaxMultiplier;
        ++textPos;
    }
    if (multiplier == 0) multiplier = 1;
    int length = 0;
    phoneme = matchPhoneme(textPos, length);
    if (length > 0) {
        textPos += length;
    } else if (*textPos != '\0') {
        ++textPos;
    }
    frameSlot = 0;
    startFrame();
}

// Returns false when the reader stopped at a marker.
bool SpeechSynth::readItem() {
    const char c = *textPos;
    if (c == '\0') {
        // Start over. A text that begins with a marker (or is empty) first
        // plays the silent phoneme, whose first step lasts one control frame.
        multiplier = 1;
        ticksLeft = 1;
        phoneme = kSilentPhoneme;
        frameSlot = 0;
        textPos = textStart;
        if (*textStart == '\0' || isMarker(*textStart)) {
            startFrame();
        } else {
            readPhoneme();
        }
        return true;
    }
    if (isMarker(c)) {
        if (c == '!') {
            waitNoteOn = 1;
        } else {
            waitNoteOff = 1;
        }
        ++textPos;
        ticksLeft = 0;
        stepsLeft = 0;
        return false;
    }
    readPhoneme();
    return true;
}

void SpeechSynth::update() {
    if (waitNoteOff || waitNoteOn) return;
    const int32_t stepFrames = effectiveSpeed(speed);
    if (ticksLeft <= 0) {
        ticksLeft = stepFrames;
        if (stepsLeft > 0) {
            --stepsLeft;
        } else {
            ++frameSlot;
            if (frameSlot < kPhonemeFrameSlots && kPhonemes[phoneme].frames[frameSlot] != kNoFrame) {
                startFrame();
            } else if (!readItem()) {
                return;
            }
        }
    }
    --ticksLeft;
    const float remaining = static_cast<float>(stepsLeft * stepFrames + ticksLeft) * blendStep;
    blendFrames(frames[fromFrame], frames[toFrame], remaining, formantScale, rates, target);
}

float SpeechSynth::nextNoise() { return noiseStep(noiseState, noiseMemory); }

void SpeechSynth::render(float* buffer, int n) {
    // The coefficients glide in vectors, lane by lane the same additions as
    // one at a time; each sample's set goes to an array for the resonators
    // to read. The padding lanes glide from 0 by 0. Everything else the loop
    // carries is copied into locals, so that the stores into buffer cannot
    // make the compiler reload it.
    using Lanes = float __attribute__((vector_size(16)));
    constexpr int kLanes = 4;
    constexpr int kVectors = (kCoeffCount + kLanes - 1) / kLanes;
    float padded[kVectors * kLanes] = {};
    float goal[kVectors * kLanes] = {};
    std::memcpy(padded, current.values, sizeof current.values);
    std::memcpy(goal, target.values, sizeof target.values);
    const float inverse = 1.0f / static_cast<float>(n);
    Lanes glide[kVectors];
    Lanes step[kVectors];
    for (int v = 0; v < kVectors; ++v) {
        Lanes from, to;
        std::memcpy(&from, padded + kLanes * v, sizeof from);
        std::memcpy(&to, goal + kLanes * v, sizeof to);
        glide[v] = from;
        step[v] = (to - from) * inverse;
    }
    ResonatorMemory formant[kResonatorCount];
    std::memcpy(formant, resonators, sizeof formant);
    ResonatorMemory output = outputFilter;
    const float out3[3] = {outputCoeffs[0], outputCoeffs[1], outputCoeffs[2]};
    float previous = previousSource;
    float low1 = smoothing1;
    float low2 = smoothing2;
    uint32_t seed = noiseState;
    float noise = noiseMemory;
    alignas(16) float coeffs[kVectors * kLanes];
    for (int j = 0; j < n; ++j) {
        for (int v = 0; v < kVectors; ++v) {
            glide[v] += step[v];
            std::memcpy(coeffs + kLanes * v, &glide[v], sizeof glide[v]);
        }
        const float x = buffer[2 * j];
        const float src = x * coeffs[kCoeffAV] + noiseStep(seed, noise) * coeffs[kCoeffAH];
        const float y0 = stepResonator(formant[0], &coeffs[0], src);
        const float y1 = stepResonator(formant[1], &coeffs[3], src);
        float s = y1 + y0;
        const float e = noiseStep(seed, noise) * coeffs[kCoeffAF] + src - previous;
        previous = src;
        // Adjacent formants of a parallel bank are out of phase with each
        // other; alternating signs make their skirts add instead of cancel.
        for (int k = 2; k < kResonatorCount; ++k) s = stepResonator(formant[k], &coeffs[3 * k], e) - s;
        const float v = e * coeffs[kCoeffAB] - s;
        const float d1 = v - low1;
        low1 = low1 + kLowCutCoeff * d1;
        const float d2 = d1 - low2;
        low2 = low2 + kLowCutCoeff * d2;
        const float out = stepResonator(output, out3, d2) - d2;
        buffer[2 * j] = out;
        buffer[2 * j + 1] = out;
    }
    for (int v = 0; v < kVectors; ++v) std::memcpy(padded + kLanes * v, &glide[v], sizeof glide[v]);
    std::memcpy(current.values, padded, sizeof current.values);
    std::memcpy(resonators, formant, sizeof formant);
    outputFilter = output;
    previousSource = previous;
    smoothing1 = low1;
    smoothing2 = low2;
    noiseState = seed;
    noiseMemory = noise;
}
