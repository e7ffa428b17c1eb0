// One of a voice's three oscillators: a box-filtered triangle/saw and pulse in
// closed form, a polynomial sine, filtered noise and phase-modulated sine (FM),
// each either added into the voice buffer or multiplied into it (ring mode).
// Pitch and shape change once per control frame; the phase runs per sample.
#pragma once

#include "synth/Dsp.h"

#include <cstdint>

#include "synth/RateConstants.h"

struct Oscillator {
    // Saw is a triangle that its color morphs into a saw.
    enum Mode : int32_t { Off = 0, Saw = 1, Pulse = 2, Sine = 3, Noise = 4, Fm = 5 };

    static constexpr int32_t kModeBits = 7;
    int32_t mode = Off;          // only the low three bits count; 6 and 7 are off
    int32_t ring = 0;            // bit 0: multiply into the buffer instead of adding
    uint32_t phase = 0;          // 2^32 = one cycle
    uint32_t increment = 0;      // phase step per sample
    uint32_t colorThreshold = 0; // corner (triangle/saw) or edge (pulse) as a phase
    float noiseCutoff = 0.0f;    // frequency coefficient of the noise filter
    float noiseDamping = 0.0f;
    uint32_t noiseSeed = 0;
    float level = 0.0f;
    float noiseLow = 0.0f;
    float noiseBand = 0.0f;
    float noteValue = 0.0f;      // note + voice transpose, semitones
    float pitchOffset = 0.0f;    // oscillator transpose + detune, semitones

    static constexpr int kParamCount = 6;
    dsp::ParamMemo<kParamCount> memo;  // the parameters of the last setParams
    uint32_t memoNote = 0;             // and the bits of its note value

    void init(uint32_t seed);
    // p: mode, ring, transpose, detune, color, level.
    void setParams(const float* p, const RateConstants& rc);
    void setPitch(const RateConstants& rc);
    // False in the off modes (0, 6 and 7).
    bool sounds() const {
        const int32_t m = mode & kModeBits;
        return m != Off && m <= Fm;
    }
    bool makesNoise() const { return (mode & kModeBits) == Noise; }
    // Combines n samples into buffer; FM reads the buffer as its modulator.
    void render(float* buffer, int n);

    // Noise in two steps, so that the noise of many oscillators can be made
    // side by side, one oscillator to a lane (its filter carries its state
    // from sample to sample, so its own samples cannot share a vector):
    // n samples of each oscillator's noise (all in noise mode) into its
    // values;
    static void renderNoiseLanes(Oscillator* const* oscs, float* const* values, int count, int n);
    // those values combined into the buffer as render combines them, and the
    // phase moved on.
    void combineNoise(const float* values, float* buffer, int n);

private:
    // Noise values over n samples of the buffer, combined as ring mode says
    // (the other modes: OscillatorKernels.h).
    template <bool Ring>
    void combineValues(const float* values, float* buffer, int n) const;
};
