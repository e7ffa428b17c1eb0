// One sounding note: three oscillators summed into a mono buffer, two
// state-variable filters (filter 1 alone, serial or parallel), a shaper, and
// an amplifier that ramps toward envelope 1 over each control frame and pans
// the result into its channel's stereo buffer with an equal-power law.
// Envelope 2 and the LFOs only feed the modulation matrix.
#pragma once

#include <cstdint>

#include "synth/RateConstants.h"
#include "synth/SeedSource.h"
#include "synth/voice/Envelope.h"
#include "synth/voice/FilterLanes.h"
#include "synth/voice/Lfo.h"
#include "synth/voice/Oscillator.h"
#include "synth/voice/Shaper.h"
#include "synth/voice/StateVariableFilter.h"

constexpr int kVoiceParamCount = 59;
constexpr int kMaxFrameLength = 280;

// A voice's mono work buffers for one frame: the oscillators' sum, the two
// filters' outputs in parallel routing, the amplitude at each sample, and
// the noise of each oscillator in noise mode.
struct VoiceScratch {
    float voiceBuffer[kMaxFrameLength];
    float filterBuffer[kMaxFrameLength];
    float parallelBuffer[kMaxFrameLength];
    float gain[kMaxFrameLength];
    float noise[3][kMaxFrameLength];
};

// The seeds a voice's reset draws: its oscillators' noise, then its LFOs'
// sample-and-hold generators.
struct VoiceSeeds {
    uint32_t osc[3];
    uint32_t lfo[2];

    static VoiceSeeds draw(SeedSource& seeds);
};

// What of a voice the modulation matrix reads and the voice allocation looks
// at: its note, velocity and gate, its envelopes and LFOs. It runs at control
// rate and knows nothing of the voice's audio, so it can run ahead of it.
struct VoiceControl {
    int32_t note = 0;
    float velocity = 0.0f;
    int32_t gate = 0;
    Envelope env[2];
    Lfo lfo[2];

    void initControl(const VoiceSeeds& seeds);
    // p: the 59 voice parameters of the current frame.
    void setControlParams(const float* p);
    void startControl(int32_t newNote, int32_t newVelocity);
    void release();
    // One control-frame step of envelopes and LFOs.
    void stepControl();
};

struct Voice : VoiceControl {
    enum FilterRouting : int32_t { Single = 0, Serial = 1, Parallel = 2 };  // any other value: serial

    // Where each unit's parameters lie among the voice's 59.
    static constexpr int kPan = 0;
    static constexpr int kTranspose = 1;
    static constexpr int kOscParams[3] = {2, 8, 14};
    static constexpr int kFilterParams[2] = {20, 23};
    static constexpr int kFilterRouting = 26;
    static constexpr int kFilterBalance = 27;
    static constexpr int kShaperParams = 28;
    static constexpr int kEnvParams[2] = {32, 38};
    static constexpr int kLfoParams[2] = {44, 51};
    static constexpr int kOscKeySync = 58;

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
    Shaper shaper;

    // Resets the sub-units only; the voice's own fields keep their values.
    void init(SeedSource& seeds) { init(VoiceSeeds::draw(seeds)); }
    void init(const VoiceSeeds& seeds);
    // p: the 59 voice parameters of the current frame.
    void setParams(const float* p, const RateConstants& rc);
    // setParams less setControlParams, for a voice whose envelopes and LFOs
    // run on a control copy of their own.
    void setAudioParams(const float* p, const RateConstants& rc);
    // Relies on setParams having just run with the new patch (transpose, key
    // sync flags, LFO start phases). Levels are not reset: a stolen voice
    // attacks from where it was.
    void start(int32_t newNote, int32_t newVelocity, const RateConstants& rc);
    // One control-frame step of envelopes, LFOs and the amplitude ramp.
    void update();
    // The amplitude ramp's part of it, toward envelope 1's new output.
    void aimAmp(float envelope);
    // Adds n (at most kMaxFrameLength) samples into the interleaved stereo
    // channel buffer. False, adding nothing, when the voice's signal has run
    // away (dsp::allTame).
    bool render(float* channelBuffer, int n, VoiceScratch& scratch);

    // render in steps, so that the noise, the filters and the amplitude
    // ramps of many voices can run side by side between them:
    // the oscillators in noise mode, with the scratch buffer for their noise,
    // added to a list for Oscillator::renderNoiseLanes (count raised by the
    // oscillators added);
    void addNoiseJobs(VoiceScratch& scratch, Oscillator** oscs, float** values, int& count);
    // the oscillators into the scratch buffer, once their noise is made;
    void renderOscillators(VoiceScratch& scratch, int n);
    // the filters the routing runs and the shaper's filter (in a filter
    // mode), as jobs of three stages: those that read the oscillators, the
    // one that reads filter 1's output (filter 2 in serial routing), and the
    // shaper's, which reads what the voice's filters made (in parallel
    // routing their mix, as a blend); each count is raised by the jobs added;
    void addFilterJobs(VoiceScratch& scratch, FilterJob* first, int& firstCount, FilterJob* second,
                       int& secondCount, FilterJob* shaperJobs, int& shaperCount);
    // the mix of the two filters in parallel routing, once they have run,
    // where the shaper's filter does not mix them;
    void mixFilters(VoiceScratch& scratch, int n);
    // the amplitude ramp of many voices side by side (each voice's chain of
    // additions in a lane of its own) into their scratch gains, each amp
    // moved on to the end of the n samples;
    static void rampGains(Voice* const* voices, VoiceScratch* const* scratch, int count, int n);
    // the rest of the shaper, once the filters have run;
    void shapeOutput(VoiceScratch& scratch, int n);
    // and the amplifier, from those gains, into the channel buffer: added to
    // what it holds, or for the channel's first voice (first) stored as +0
    // plus the output, what adding into a cleared buffer gives. False when
    // the voice's signal has run away (dsp::allTame); the buffer is written
    // all the same.
    bool amplifyInto(const VoiceScratch& scratch, float* channelBuffer, int n, bool first) const {
        return amplify(scratch.voiceBuffer, scratch.gain, panLeft, panRight, channelBuffer, n, first);
    }
    // The same from a copy of what it reads: the shaped samples, their gains
    // and the voice's pan.
    static bool amplify(const float* samples, const float* gains, float panLeft, float panRight,
                        float* channelBuffer, int n, bool first);
    // Both, added into the channel buffer; false, adding nothing, when the
    // signal has run away.
    bool renderOutput(VoiceScratch& scratch, float* channelBuffer, int n);
};
