// Two-integrator state-variable filter, run twice per sample on the same input
// (2x oversampling by repetition) to stay stable up to high cutoffs. Delivers
// low-pass, band-pass, high-pass, notch and low + band + high. Used by the
// voices and, per side of a stereo buffer, by the shaper.
#pragma once

#include "synth/Dsp.h"

#include <cstdint>

#include "synth/RateConstants.h"

struct StateVariableFilter {
    enum Mode : int32_t { Through = 0, LowPass = 1, BandPass = 2, HighPass = 3, Notch = 4, Peak = 5 };

    int32_t mode = Through;  // only the low three bits count; 6 and 7 are through
    float cutoff = 0.0f;     // frequency coefficient f
    float damping = 0.0f;    // q = 1 - resonance / 128; 0 rings forever
    float low = 0.0f;
    float band = 0.0f;
    int32_t stride = 1;      // floats between consecutive samples: 2 for one side of stereo

    dsp::ParamMemo<3> memo;  // the parameters of the last setParams

    void init();
    // p: mode, cutoff, resonance.
    void setParams(const float* p, const RateConstants& rc);
    // n samples from source to destination (which may be the same buffer).
    void render(const float* source, float* destination, int n);
    // n interleaved stereo frames in place, the left side through left and the
    // right through right, as render with stride 2 on each side.
    static void renderStereo(StateVariableFilter& left, StateVariableFilter& right, float* buffer, int n);

private:
    template <int32_t M>
    void run(const float* source, float* destination, int n);
    template <int32_t M>
    static void runStereo(StateVariableFilter& left, StateVariableFilter& right, float* buffer, int n);
};
