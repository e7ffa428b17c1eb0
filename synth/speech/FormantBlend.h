// Resonator coefficients from frequency, bandwidth and level, and the blend of
// two formant frames into the coefficient set the synthesis glides towards.
#pragma once

#include <cstdint>

#include "synth/speech/FormantFrames.h"

constexpr int kResonatorCount = 7;
constexpr int kCoeffCount = 25;
// Offsets in a coefficient set: a, b, c of resonators 0 to 6, then the source gains.
constexpr int kCoeffAV = 21;
constexpr int kCoeffAH = 22;
constexpr int kCoeffAF = 23;
constexpr int kCoeffAB = 24;

// Resonator 0 is the nasal one; 1 to 3 follow F1 to F3; 4 to 6 sit still.
struct SpeechCoeffs {
    float values[kCoeffCount];
};

struct SpeechRates {
    int32_t sampleRate;
    float omega;  // 2 pi / rate
    float beta;   // -pi / rate
};

SpeechRates makeSpeechRates(int32_t sampleRate);

// 2^((level - 70) / 6): 70 dB is gain 1, every 6 dB doubles. Never exactly 0,
// so no level switches a path fully off.
float levelToGain(float levelDb);

// Two-pole resonator y = a x + b y1 + c y2 whose gain at 0 Hz is `gain`.
void resonatorCoeffs(float freqHz, float bandwidthHz, float gain, const SpeechRates& rates,
                     float out[3]);

// Interpolates from `from` towards `to` with the remaining fraction u of the
// running frame (u = 0 gives `to` exactly) and writes the target set.
void blendFrames(const FormantFrame& from, const FormantFrame& to, float u, float formantScale,
                 const SpeechRates& rates, SpeechCoeffs& out);
