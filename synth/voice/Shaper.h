// The distortion unit: arctangent overdrive, hard clip, bit crusher with a
// bit-flip mask, sample-rate reducer and five filter modes. Mono in the
// voices; stereo (interleaved, one clock and one filter per side) in the
// channel strips.
//
// Use: init once, setParams once per control frame with (mode, drive, A, B)
// on the 0..128 parameter scale, then renderMono or renderStereo in place.
#pragma once

#include <cstdint>

#include "synth/Dsp.h"
#include "synth/RateConstants.h"
#include "synth/voice/StateVariableFilter.h"

struct Shaper {
    enum Mode : int32_t {
        Off = 0,
        Overdrive = 1,
        Clip = 2,
        Bitcrush = 3,
        SampleRate = 4,
        LowPass = 5,
        BandPass = 6,
        HighPass = 7,
        Notch = 8,
        Peak = 9,
    };

    int32_t mode = Off;       // 0..9; setParams turns any other value into Off
    float drive = 0.0f;       // input gain 2^((p1 - 32) / 16)
    float outGain = 0.0f;     // overdrive and clip
    float bias = 0.0f;        // overdrive and clip, added after the drive
    float crushScale = 0.0f;  // bit crusher input scale
    int32_t crushStep = 0;    // bit crusher quantisation step, in 1/32768
    int32_t crushMask = 0;    // XOR-ed into the crushed integer sample
    uint32_t holdPhase = 0;   // rate reducer clock
    uint32_t holdStep = 0;    // per sample (per stereo frame); a carry takes a sample
    float holdLeft = 0.0f;
    float holdRight = 0.0f;
    StateVariableFilter filterA;  // filter modes; the left side in stereo
    StateVariableFilter filterB;  // the right side in stereo
    dsp::ParamMemo<4> memo;       // the parameters of the last setParams

    void init();
    // p: mode, drive, value A, value B.
    void setParams(const float* p, const RateConstants& rc);
    void renderMono(float* buffer, int n);
    // In the filter modes, the filter renderMono runs (so that a caller can
    // run it side by side with others instead); null in the other modes.
    StateVariableFilter* monoFilter();
    // n interleaved left/right frames.
    void renderStereo(float* buffer, int n);

    // The arctangent approximation of the overdrive, exposed for its tests.
    static float softClip(float u);

private:
    // Overdrive, clip and bit crusher act on each sample alone.
    void shapeSamples(float* buffer, int count) const;
    // Mono (1) or interleaved stereo (2) frames; both sides share the clock.
    template <int Channels>
    void renderFrames(float* buffer, int n);
};
