// Hand-built patch banks and a small driver for rendering the engine directly
// in tests: neutral channel strips and master section, fixed seeds.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "player/ImageWriter.h"
#include "synth/SynthEngine.h"

namespace fixture {

// Voice parameter indices the tests set by name.
enum VoiceParam : int {
    kPan = 0,
    kVoiceTranspose = 1,
    kOsc1 = 2,  // mode, ring, transpose, detune, color, level; osc 2 at 8, osc 3 at 14
    kOsc2 = 8,
    kOsc3 = 14,
    kFilter1 = 20,  // mode, cutoff, resonance
    kFilter2 = 23,
    kFilterRouting = 26,
    kFilterBalance = 27,
    kShaper = 28,  // mode, drive, A, B
    kEnv1 = 32,    // attack, decay, sustain, sustain time, release, gain
    kEnv2 = 38,
    kLfo1 = 44,  // shape, key sync, one-shot, rate, start phase, polarity, amount
    kLfo2 = 51,
    kOscKeySync = 58,
};

using TestPatch = PatchBytes;

// A sine on oscillator 1 at full level, centre pan, no filter or shaper, an
// instant attack to a held full level, an instant release, oscillator key
// sync on; the channel at full level with every effect off; 16 voices.
inline TestPatch sinePatch() {
    TestPatch p;
    p.polyphony = 16;
    p.voice[kPan] = 64;
    p.voice[kVoiceTranspose] = 64;
    for (int osc : {kOsc1, kOsc2, kOsc3}) {
        p.voice[osc + 2] = 64;  // transpose
        p.voice[osc + 3] = 64;  // detune
        p.voice[osc + 4] = 64;  // color
    }
    p.voice[kOsc1] = 3;
    p.voice[kOsc1 + 5] = 128;
    for (int f : {kFilter1, kFilter2}) p.voice[f + 1] = 128;
    p.voice[kFilterBalance] = 64;
    p.voice[kShaper + 1] = 32;
    p.voice[kShaper + 2] = 128;
    p.voice[kShaper + 3] = 64;
    for (int e : {kEnv1, kEnv2}) {
        p.voice[e + 2] = 128;  // sustain level
        p.voice[e + 3] = 64;   // sustain time: hold
        p.voice[e + 5] = 128;  // gain
    }
    for (int l : {kLfo1, kLfo2}) p.voice[l + 3] = 64;
    p.voice[kOscKeySync] = 1;
    p.channel[0] = 128;  // level
    p.channel[6] = 32;   // shaper drive
    p.channel[9] = 64;   // chorus off
    p.channel[24] = 64;  // compressor output gain 1 (the compressor is bypassed)
    return p;
}

// Master section with nothing but its always-on DC blocker (at its slowest):
// reverb input 0, delay off, high cut off, compressor bypassed.
inline std::array<uint8_t, kGlobalParamCount> neutralGlobals() {
    std::array<uint8_t, kGlobalParamCount> g{};
    g[4] = 64;
    g[10] = 64;
    g[12] = 127;
    g[21] = 64;
    return g;
}

// An engine on a bank, with fixed seeds, ready to take events and render.
struct EngineRig {
    std::vector<uint8_t> bank;
    std::array<uint8_t, kGlobalParamCount> globals = neutralGlobals();
    std::unique_ptr<SynthEngine> engine = std::make_unique<SynthEngine>();

    explicit EngineRig(std::vector<TestPatch> patches, uint32_t seed = 1) : bank(buildPatchBank(patches)) {
        engine->seeds.setFixed(seed);
        EXPECT_EQ(engine->init(bank.data(), 44100), EngineResult::Ok);
        engine->setGlobalParams(globals.data());
    }

    void events(std::initializer_list<uint8_t> bytes) {
        std::vector<uint8_t> stream(bytes);
        stream.push_back(0xFD);
        engine->processEvents(stream.data());
    }
    void noteOn(int channel, int note, int velocity = 100) {
        events({uint8_t(0x90 | channel), uint8_t(note), uint8_t(velocity)});
    }
    void noteOff(int channel, int note) { events({uint8_t(0x80 | channel), uint8_t(note), 0}); }
    void program(int channel, int program) { events({uint8_t(0xC0 | channel), uint8_t(program)}); }

    // count interleaved stereo frames.
    std::vector<float> render(uint32_t count) {
        std::vector<float> out(2 * size_t(count));
        engine->render(out.data(), count, nullptr, 0);
        return out;
    }
    uint32_t voicesInUse() const {
        uint32_t counts[kChannelCount + 1];
        engine->getVoiceCounts(counts);
        return counts[kChannelCount];
    }
};

// One side of an interleaved buffer.
inline std::vector<float> side(const std::vector<float>& stereo, int which) {
    std::vector<float> out(stereo.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = stereo[2 * i + size_t(which)];
    return out;
}

// Frequency from the first and last rising zero crossings, each placed by
// linear interpolation between the samples around it.
inline double zeroCrossingFrequency(const std::vector<float>& x, double rate) {
    double first = -1.0, last = -1.0;
    int cycles = -1;
    for (size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            const double t = double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]);
            if (first < 0.0) first = t;
            last = t;
            ++cycles;
        }
    }
    return cycles > 0 ? cycles * rate / (last - first) : 0.0;
}

}  // namespace fixture
