// A channel's effect strip: compressor, bass shelf, shaper and chorus in a
// switchable order, then the level into the master mix and the two sends.
#pragma once

#include <cstdint>

#include "synth/Dsp.h"
#include "synth/RateConstants.h"
#include "synth/fx/BassShelf.h"
#include "synth/fx/Compressor.h"
#include "synth/fx/ModDelay.h"
#include "synth/voice/Shaper.h"

constexpr int kChannelParamCount = 25;
// Room for what a channel's parameters are built from: the patch's channel
// values, polyphony, route count and up to 23 routes.
constexpr int kChannelInputBytes = 96;

// Where a channel strip writes: the master mix and the sends accumulate every
// channel; scratch is the compressors' shared stereo work memory.
struct MixBuses {
    float* masterMix;
    float* reverbSend;
    float* delaySend;
    float* scratch;
};

// Runs only while the channel holds a voice: with none, the frame skips it and
// every stage's state stands still until its next voice.
struct Channel {
    // Where each stage's parameters lie among the channel's 25.
    static constexpr int kLevel = 0;
    static constexpr int kReverbSend = 1;
    static constexpr int kDelaySend = 2;
    static constexpr int kEffectOrder = 3;
    static constexpr int kBassBoost = 4;
    static constexpr int kShaperParams = 5;
    static constexpr int kChorusParams = 9;
    static constexpr int kCompressorParams = 16;

    float gain = 0.0f;        // level into the master mix
    float reverbSend = 0.0f;  // post-fader: already multiplied by gain
    float delaySend = 0.0f;
    int32_t chorusFirst = 0;  // 0: shaper then chorus; otherwise chorus first
    // What the parameters were last built from (Patch::applyToChannel);
    // init and reset forget it, so that the next frame builds them anew.
    // Read every frame, so it lies beside the levels, not behind the
    // stages' memories.
    dsp::InputMemo<kChannelInputBytes> inputs;
    BassShelf bass;
    Shaper shaper;
    ModDelay chorus;
    Compressor compressor;

    void init();
    // Clears every stage's memory after the strip's signal ran away;
    // the parameters stay.
    void reset();
    // p: the 25 channel parameters (patch indices 59 to 83).
    void setParams(const float* p, const RateConstants& rc);
    // Processes the channel buffer of n frames in place and adds it into the
    // buses. Returns false, adding nothing, when the strip's output is not
    // finite or has run away; the caller then resets the strip.
    bool render(float* buffer, int n, const MixBuses& buses);
    // render in two steps, so that strips can run at the same time and add
    // into the buses one after the other: the strip in place (false when its
    // output has run away), with scratch as the compressor's work memory ...
    bool process(float* buffer, int n, float* scratch);
    // process on count strips at once, each on its own buffer and scratch,
    // their compressors side by side; tame[i] as process returns it.
    static void processSideBySide(Channel* const* strips, float* const* buffers, float* const* scratch, bool* tame,
                                  int count, int n);
    // ... and the processed buffer into the master mix and the sends.
    void mixInto(const float* buffer, int n, const MixBuses& buses) const { mixInto(levels(), buffer, n, buses); }

    // What mixInto takes from the strip: a copy lets the frame's mix run while
    // the next frame's parameters come in.
    struct Levels {
        float gain, reverbSend, delaySend;
    };
    Levels levels() const { return {gain, reverbSend, delaySend}; }
    static void mixInto(const Levels& levels, const float* buffer, int n, const MixBuses& buses);
};
