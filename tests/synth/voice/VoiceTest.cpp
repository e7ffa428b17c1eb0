// The voice as a listener hears it, rendered through the engine with a
// hand-built patch bank: pitch, pan law, attack timing, onset at the frame
// boundary, end of sound, voice stealing, reproducible noise.
#include "synth/voice/Voice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "synth/CpuFeatures.h"
#include "tests/support/SynthFixture.h"

namespace {

using namespace fixture;

constexpr int kFrame = 128;

float peakOf(const std::vector<float>& x, size_t from, size_t to) {
    float peak = 0.0f;
    for (size_t i = from; i < to; ++i) peak = std::max(peak, std::fabs(x[i]));
    return peak;
}

TEST(VoiceSound, SinePitchFollowsTheNote) {
    struct Case {
        int note;
        double hz;
    } cases[] = {{60, 130.81}, {69, 220.0}, {81, 440.0}};
    for (const Case& c : cases) {
        EngineRig rig({sinePatch()});
        rig.noteOn(0, c.note);
        rig.render(4 * kFrame);  // past the onset ramp
        const std::vector<float> left = side(rig.render(44100), 0);
        EXPECT_NEAR(zeroCrossingFrequency(left, 44100.0), c.hz, 0.01) << c.note;
    }
}

TEST(VoiceSound, EqualPowerPanLaw) {
    auto renderAtPan = [](uint8_t pan) {
        TestPatch p = sinePatch();
        p.voice[kPan] = pan;
        EngineRig rig({p});
        rig.noteOn(0, 69);
        rig.render(2 * kFrame);
        return rig.render(4096);
    };
    const std::vector<float> hardLeft = renderAtPan(0);
    const std::vector<float> centre = renderAtPan(64);
    const std::vector<float> hardRight = renderAtPan(128);
    const std::vector<float> l0 = side(hardLeft, 0), r0 = side(hardLeft, 1);
    const std::vector<float> l64 = side(centre, 0), r64 = side(centre, 1);
    const std::vector<float> l128 = side(hardRight, 0), r128 = side(hardRight, 1);
    EXPECT_GT(peakOf(l0, 0, l0.size()), 0.1f);
    EXPECT_EQ(peakOf(r0, 0, r0.size()), 0.0f);
    EXPECT_EQ(peakOf(l128, 0, l128.size()), 0.0f);
    EXPECT_EQ(l64, r64);
    EXPECT_EQ(l0, r128);
    // Pan 0 gives the left side gain 1, the centre sqrt(0.5) on each side.
    for (size_t i = 0; i < l0.size(); ++i)
        ASSERT_NEAR(l64[i], l0[i] * std::sqrt(0.5f), 1e-6f) << i;
}

TEST(VoiceSound, Attack64PeaksOnThe64thFrame) {
    TestPatch p = sinePatch();
    p.voice[kOsc1] = 2;  // a square: plateau samples show the amplitude itself
    p.voice[kEnv1] = 64;
    EngineRig rig({p});
    rig.noteOn(0, 96);
    const std::vector<float> left = side(rig.render(100 * kFrame), 0);
    // Frame k (1-based) ends at amplitude k / 64 of the full level.
    auto framePeak = [&](int k) { return peakOf(left, size_t(k - 1) * kFrame, size_t(k) * kFrame); };
    const float full = framePeak(90);
    ASSERT_GT(full, 0.1f);
    for (int k : {8, 16, 32, 48, 63, 64})
        EXPECT_NEAR(framePeak(k) / full, float(k) / 64.0f, 0.005f) << "frame " << k;
    EXPECT_LT(framePeak(63), framePeak(64) * 0.99f);
    for (int k = 65; k < 100; ++k) EXPECT_NEAR(framePeak(k) / full, 1.0f, 0.001f) << "frame " << k;
}

TEST(VoiceSound, ANoteStartedMidFrameSoundsFromTheNextBoundary) {
    EngineRig late({sinePatch()});
    late.render(50);
    late.noteOn(0, 69);
    const std::vector<float> rest = late.render(78 + 2 * kFrame);
    for (size_t i = 0; i < 2 * 78; ++i) ASSERT_EQ(rest[i], 0.0f) << i;

    // From the boundary on, exactly what a note started on a boundary gives:
    // a ramp from silence over the first frame.
    EngineRig onTime({sinePatch()});
    onTime.noteOn(0, 69);
    const std::vector<float> ref = onTime.render(2 * kFrame);
    const std::vector<float> heard(rest.begin() + 2 * 78, rest.end());
    EXPECT_EQ(heard, ref);
    EXPECT_EQ(ref[0], 0.0f);
    const std::vector<float> left = side(ref, 0);
    EXPECT_LT(peakOf(left, 0, 32), 0.3f * peakOf(left, kFrame, 2 * kFrame));
    EXPECT_GT(peakOf(left, 96, 128), 0.7f * peakOf(left, kFrame, 2 * kFrame));
}

// Frames until an envelope with these settings ends, gate held or released
// after the given number of frames.
int framesUntilOff(const TestPatch& p, int releaseAfter) {
    Envelope e;
    e.init();
    float params[6];
    for (int k = 0; k < 6; ++k) params[k] = float(p.voice[kEnv1 + k]);
    e.setParams(params);
    e.stage = Envelope::Attack;
    for (int frame = 1; frame < 100000; ++frame) {
        e.tick(frame <= releaseAfter ? 1 : 0);
        if (e.stage == Envelope::Off) return frame;
    }
    return -1;
}

TEST(VoiceSound, NotesEndByThemselves) {
    struct Case {
        const char* name;
        uint8_t sustainTime, release;
        int releaseAfter;  // frames; a large value holds the key
    } cases[] = {
        {"held, fading sustain", 40, 64, 1 << 30},
        {"released after 20 frames", 64, 64, 20},
        {"released at once, instant release", 64, 0, 0},
    };
    for (const Case& c : cases) {
        TestPatch p = sinePatch();
        p.voice[kEnv1 + 3] = c.sustainTime;
        p.voice[kEnv1 + 4] = c.release;
        const int expected = framesUntilOff(p, c.releaseAfter);
        ASSERT_GT(expected, 0) << c.name;
        EngineRig rig({p});
        rig.noteOn(0, 60);
        int frame = 0;
        while (rig.voicesInUse() > 0 && frame < 100000) {
            if (frame == c.releaseAfter) rig.noteOff(0, 60);
            rig.render(kFrame);
            ++frame;
        }
        // The frame at whose boundary envelope 1 turned off renders nothing of
        // the voice; the engine freed it there.
        EXPECT_EQ(frame, expected) << c.name;
        EXPECT_EQ(rig.engine->voiceChannel[0], -1) << c.name;
    }
}

TEST(VoiceSound, VoicesAreStolenByTheAllocationRules) {
    TestPatch wide = sinePatch();
    TestPatch mono = sinePatch();
    mono.polyphony = 1;
    TestPatch four = sinePatch();
    four.polyphony = 4;
    four.voice[kEnv1 + 4] = 100;  // a long release, so released voices keep sounding
    wide.voice[kEnv1 + 4] = 100;

    {  // Polyphony 1 reuses the channel's only voice, with 31 voices free.
        EngineRig rig({mono});
        rig.noteOn(0, 60);
        rig.render(kFrame);
        rig.noteOn(0, 64);
        EXPECT_EQ(rig.voicesInUse(), 1u);
        EXPECT_EQ(rig.engine->voices[0].note, 64);
        // The reused voice attacks from the level it had reached.
        EXPECT_EQ(rig.engine->voices[0].env[0].level, 128.0f);
        EXPECT_EQ(rig.engine->voices[0].env[0].stage, Envelope::Attack);
    }
    {  // 32 busy voices: the oldest released voice of any channel, then the oldest voice.
        EngineRig rig({wide, four});
        rig.program(2, 1);
        for (int n = 0; n < 16; ++n) rig.noteOn(0, 30 + n);
        for (int n = 0; n < 16; ++n) rig.noteOn(1, 30 + n);
        rig.render(kFrame);
        ASSERT_EQ(rig.voicesInUse(), 32u);
        rig.noteOff(1, 33);  // voice 19
        rig.noteOff(0, 35);  // voice 5: released later, but the older note
        rig.render(kFrame);
        rig.noteOn(2, 80);
        EXPECT_EQ(rig.engine->voiceChannel[5], 2);
        rig.noteOn(2, 81);
        EXPECT_EQ(rig.engine->voiceChannel[19], 2);
        rig.noteOn(2, 82);  // nothing released: the oldest voice, voice 0
        EXPECT_EQ(rig.engine->voiceChannel[0], 2);
        EXPECT_EQ(rig.engine->voices[0].note, 82);
        rig.render(kFrame);
        EXPECT_EQ(rig.voicesInUse(), 32u);
    }
}

TEST(VoiceSound, EveryShaperModeStaysFiniteAtExtremeSettings) {
    for (int mode = 0; mode <= 12; ++mode)
        for (int drive : {0, 128})
            for (int a : {0, 128})
                for (int b : {0, 128}) {
                    TestPatch p = sinePatch();
                    p.voice[kOsc1] = 1;  // a loud saw
                    p.voice[kOsc1 + 4] = 127;
                    p.voice[kShaper] = uint8_t(mode);
                    p.voice[kShaper + 1] = uint8_t(drive);
                    p.voice[kShaper + 2] = uint8_t(a);
                    p.voice[kShaper + 3] = uint8_t(b);
                    EngineRig rig({p});
                    rig.noteOn(0, 40);
                    rig.noteOn(0, 100);
                    const std::vector<float> out = rig.render(20 * kFrame);
                    for (float v : out)
                        ASSERT_TRUE(std::isfinite(v) && std::fabs(v) < 100.0f)
                            << mode << " " << drive << " " << a << " " << b;
                }
}

// Noise on every oscillator slot, a sample-and-hold LFO on the cutoff and a
// sweeping LFO on the pan: everything random in the voice is heard.
std::vector<TestPatch> noisyBank() {
    TestPatch p = sinePatch();
    p.voice[kOsc1] = 4;
    p.voice[kOsc2] = 4;
    p.voice[kOsc2 + 4] = 100;
    p.voice[kOsc2 + 5] = 64;
    p.voice[kFilter1] = 1;
    p.voice[kFilter1 + 1] = 90;
    p.voice[kLfo1] = 4;
    p.voice[kLfo1 + 3] = 100;
    p.voice[kLfo1 + 6] = 40;
    p.voice[kLfo2] = 1;
    p.voice[kLfo2 + 3] = 90;
    p.voice[kLfo2 + 6] = 60;
    p.voice[kEnv1 + 4] = 60;
    p.routes = {{10, 127, kFilter1 + 1}, {11, 127, kPan}};
    return {p};
}

std::vector<float> renderNoisySong(EngineRig& rig, const std::vector<uint32_t>& pieces) {
    std::vector<float> out;
    size_t piece = 0;
    for (int step = 0; step < 24; ++step) {
        if (step % 3 == 0) rig.noteOn(step % 2, 40 + step);
        if (step % 5 == 4) rig.noteOff(step % 2, 40 + step - 4);
        uint32_t remaining = 700;  // events fall inside frames
        while (remaining > 0) {
            const uint32_t n = std::min(remaining, pieces[piece++ % pieces.size()]);
            const std::vector<float> part = rig.render(n);
            out.insert(out.end(), part.begin(), part.end());
            remaining -= n;
        }
    }
    return out;
}

TEST(VoiceSound, FixedSeedRendersAreIdenticalInAnyPiecesAndFromRunToRun) {
    EngineRig whole(noisyBank(), 42);
    const std::vector<float> reference = renderNoisySong(whole, {700});
    ASSERT_GT(peakOf(reference, 0, reference.size()), 0.05f);
    for (const std::vector<uint32_t>& pieces :
         {std::vector<uint32_t>{1}, {127}, {128}, {129}, {615}, {1, 127, 128, 129, 615, 926, 3}}) {
        EngineRig rig(noisyBank(), 42);
        EXPECT_EQ(renderNoisySong(rig, pieces), reference) << "first piece " << pieces[0];
    }
    // The same seed after a rewind (engine init) gives the same render.
    ASSERT_EQ(whole.engine->init(whole.bank.data(), 44100), EngineResult::Ok);
    whole.engine->setGlobalParams(whole.globals.data());
    EXPECT_EQ(renderNoisySong(whole, {926}), reference);

    EngineRig other(noisyBank(), 43);
    EXPECT_NE(renderNoisySong(other, {700}), reference);
}

TEST(VoiceSound, FreeRunningSeedsDifferFromRunToRun) {
    EngineRig a(noisyBank()), b(noisyBank());
    for (EngineRig* rig : {&a, &b}) {
        rig->engine->seeds.setFreeRunning();
        ASSERT_EQ(rig->engine->init(rig->bank.data(), 44100), EngineResult::Ok);
        rig->engine->setGlobalParams(rig->globals.data());
    }
    EXPECT_NE(renderNoisySong(a, {700}), renderNoisySong(b, {700}));
}

// FNV-1a over the bit patterns of the samples.
uint64_t hashOf(const std::vector<float>& x) {
    uint64_t h = 14695981039346656037ull;
    for (float v : x) {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (int b = 0; b < 4; ++b) {
            h ^= (bits >> (8 * b)) & 0xFFu;
            h *= 1099511628211ull;
        }
    }
    return h;
}

TEST(VoiceSound, EveryUnitOnMatchesItsGoldenRender) {
    // One voice alone, every unit in use, fixed seeds. After a deliberate
    // change to the voice's arithmetic, run with TUNEPACK_PRINT_GOLDEN=1 to
    // print the new value; the other tests here still pin pitch, level and
    // timing independently.
    constexpr uint64_t kGolden = 0xf9934b0bbdcd4201ull;
    const RateConstants rates = makeRateConstants(44100);
    SeedSource seeds;
    seeds.setFixed(2024);
    Voice voice{};
    voice.init(seeds);
    TestPatch patch = sinePatch();
    const uint8_t oscs[3][6] = {{1, 0, 64, 70, 30, 90}, {4, 0, 80, 64, 64, 40}, {5, 0, 76, 60, 64, 100}};
    for (int o = 0; o < 3; ++o)
        for (int k = 0; k < 6; ++k) patch.voice[size_t(kOsc1 + 6 * o + k)] = oscs[o][k];
    const uint8_t rest[] = {1, 80, 60, 3, 70, 20};  // filter 1 low-pass, filter 2 high-pass
    for (int k = 0; k < 6; ++k) patch.voice[size_t(kFilter1 + k)] = rest[k];
    patch.voice[kFilterRouting] = 2;
    patch.voice[kFilterBalance] = 80;
    patch.voice[kShaper] = 1;
    patch.voice[kShaper + 1] = 50;
    patch.voice[kEnv1] = 20;
    patch.voice[kEnv1 + 3] = 50;
    patch.voice[kLfo1] = 4;
    patch.voice[kLfo1 + 3] = 120;
    float params[59];
    for (int k = 0; k < 59; ++k) params[k] = float(patch.voice[size_t(k)]);
    voice.setParams(params, rates);
    voice.start(57, 100, rates);
    VoiceScratch scratch;
    std::vector<float> out;
    for (int frame = 0; frame < 60; ++frame) {
        params[kFilter1 + 1] = 60.0f + voice.lfo[0].out() * 0.5f;  // what a route would do
        voice.setParams(params, rates);
        voice.update();
        if (frame == 40) voice.release();
        std::vector<float> buf(2 * kFrame, 0.0f);
        voice.render(buf.data(), kFrame, scratch);
        out.insert(out.end(), buf.begin(), buf.end());
    }
    ASSERT_GT(peakOf(out, 0, out.size()), 0.05f);
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
    const uint64_t hash = hashOf(out);
    if (std::getenv("TUNEPACK_PRINT_GOLDEN")) std::printf("voice golden: 0x%016llxull\n", (unsigned long long)hash);
    EXPECT_EQ(hash, kGolden);
}

}  // namespace

namespace {

using namespace fixture;

// A voice on a patch, started, with its amplitude pinned at 1 so that render
// shows the signal chain alone (left side: pan 0).
struct BareVoice {
    RateConstants rates = makeRateConstants(44100);
    SeedSource seeds;
    Voice voice{};
    VoiceScratch scratch{};
    float params[59];

    explicit BareVoice(const TestPatch& patch) {
        seeds.setFixed(5);
        voice.init(seeds);
        for (int k = 0; k < 59; ++k) params[k] = float(patch.voice[size_t(k)]);
        voice.setParams(params, rates);
        voice.start(69, 100, rates);
        voice.amp = 1.0f;
        voice.ampStep = 0.0f;
    }
    // n samples, in pieces no longer than the work buffers.
    std::vector<float> left(int n) {
        std::vector<float> st(2 * size_t(n), 0.0f);
        for (int done = 0; done < n; done += kMaxFrameLength)
            voice.render(st.data() + 2 * done, std::min(kMaxFrameLength, n - done), scratch);
        return side(st, 0);
    }
};

TEST(Voice, FilterRoutingsAndBalance) {
    // Filter 1 passes everything, filter 2 is a low-pass far below the tone:
    // filter 1 alone gives the tone, serial almost nothing, parallel the tone
    // plus that little.
    TestPatch patch = sinePatch();
    patch.voice[kPan] = 0;
    patch.voice[kFilter2] = 1;
    patch.voice[kFilter2 + 1] = 0;
    auto peakWith = [&](uint8_t routing, uint8_t balance) {
        patch.voice[kFilterRouting] = routing;
        patch.voice[kFilterBalance] = balance;
        BareVoice v(patch);
        v.left(4096);
        const std::vector<float> x = v.left(2048);
        return peakOf(x, 0, x.size());
    };
    const float tone = peakWith(0, 64);
    EXPECT_NEAR(tone, 1.0f, 1e-3f);
    for (int serial : {1, 3, 128}) EXPECT_LT(peakWith(uint8_t(serial), 64), 0.02f) << serial;
    EXPECT_NEAR(peakWith(2, 64), tone, 0.02f);          // both at full weight
    EXPECT_NEAR(peakWith(2, 96), 0.5f * tone, 0.02f);   // filter 1 at 0.5
    EXPECT_LT(peakWith(2, 128), 0.02f);                 // filter 2 only

    patch.voice[kFilterBalance] = 96;
    BareVoice v(patch);
    EXPECT_EQ(v.voice.filter1Mix, 0.5f);
    EXPECT_EQ(v.voice.filter2Mix, 1.0f);
    patch.voice[kFilterBalance] = 32;
    BareVoice w(patch);
    EXPECT_EQ(w.voice.filter1Mix, 1.0f);
    EXPECT_EQ(w.voice.filter2Mix, 0.5f);
}

// Filter 2 rests while filter 1 runs alone; in the frame it runs again it
// has that frame's parameters, changed or not while it rested.
TEST(Voice, FilterTwoTakesItsParametersWhenItRunsAgain) {
    TestPatch patch = sinePatch();
    patch.voice[kFilter2] = 1;
    patch.voice[kFilter2 + 1] = 40;
    patch.voice[kFilterRouting] = 1;
    BareVoice v(patch);
    struct Frame {
        float routing, cutoff;
    };
    for (const Frame f : {Frame{0, 90}, Frame{1, 60}, Frame{0, 60}, Frame{2, 60}, Frame{0, 30}, Frame{2, 90}}) {
        v.params[kFilterRouting] = f.routing;
        v.params[kFilter2 + 1] = f.cutoff;
        v.voice.setParams(v.params, v.rates);
        if (f.routing == 0.0f) continue;
        StateVariableFilter fresh;
        fresh.init();
        fresh.setParams(v.params + kFilter2, v.rates);
        EXPECT_EQ(v.voice.filter[1].cutoff, fresh.cutoff) << f.routing << " " << f.cutoff;
        EXPECT_EQ(v.voice.filter[1].mode, fresh.mode);
    }
}

TEST(Voice, OscillatorKeySyncRestartsPhasesOnlyWhenSet) {
    for (int sync : {0, 1}) {
        TestPatch patch = sinePatch();
        patch.voice[kOscKeySync] = uint8_t(sync);
        BareVoice v(patch);
        v.left(100);
        const uint32_t phase = v.voice.osc[0].phase;
        ASSERT_NE(phase, 0u);
        v.voice.start(72, 100, v.rates);
        EXPECT_EQ(v.voice.osc[0].phase, sync ? 0u : phase) << sync;
    }
}

TEST(Voice, RestartBeforeTheReleaseRanResumesTheAttack) {
    TestPatch patch = sinePatch();
    patch.voice[kEnv1] = 64;
    BareVoice v(patch);
    for (int i = 0; i < 10; ++i) v.voice.update();
    ASSERT_EQ(v.voice.env[0].level, 20.0f);
    v.voice.release();
    v.voice.start(60, 90, v.rates);
    v.voice.update();
    EXPECT_EQ(v.voice.env[0].stage, Envelope::Attack);
    EXPECT_EQ(v.voice.env[0].level, 22.0f);
    EXPECT_EQ(v.voice.velocity, 90.0f);
}

}  // namespace

namespace {

TEST(Voice, RampsSideBySideAddTheStepSampleBySample) {
    // More voices than one pass of lanes holds, a partial last group, and
    // frame lengths with and without a partial last block of samples: every
    // gain is the voice's own chain of additions, and amp ends where it does.
    constexpr int kVoices = 37;
    std::vector<Voice> voices(kVoices);
    std::vector<VoiceScratch> scratch(kVoices);
    for (int n : {1, 7, 128, 130}) {
        Voice* list[kVoices];
        VoiceScratch* scratchOf[kVoices];
        for (int k = 0; k < kVoices; ++k) {
            voices[size_t(k)].amp = 0.01f * float(k);
            voices[size_t(k)].ampStep = (0.3f - 0.017f * float(k)) / 128.0f;
            list[k] = &voices[size_t(k)];
            scratchOf[k] = &scratch[size_t(k)];
        }
        Voice::rampGains(list, scratchOf, kVoices, n);
        for (int k = 0; k < kVoices; ++k) {
            float a = 0.01f * float(k);
            const float step = voices[size_t(k)].ampStep;
            for (int i = 0; i < n; ++i) {
                ASSERT_EQ(scratch[size_t(k)].gain[i], a) << "voice " << k << " sample " << i << " of " << n;
                a += step;
            }
            EXPECT_EQ(voices[size_t(k)].amp, a) << "voice " << k;
        }
    }
}

}  // namespace

namespace {

TEST(Voice, FirstOutputOverwritesAndSumsAsTheAddedOne) {
    // A channel's first voice leaves nothing of a buffer of -1 and gives the
    // bits of the output added into a buffer of +0 (a -0 sample, from a -0
    // input, comes out +0); a second voice adds to it as into any buffer.
    // With the processor's kernel and the baseline one, over whole vectors of
    // either width and a partial last one.
    constexpr int n = 13;
    Voice voice{};
    VoiceScratch scratch{};
    voice.panLeft = 0.6f;
    voice.panRight = 0.8f;
    const float input[n] = {0.5f, -0.0f, 0.0f, -0.25f, 1e-30f, -3.0f, 0.125f, 0.7f, -0.0f, 2.5f, -1e-38f, 0.0f, 0.3f};
    std::copy(input, input + n, scratch.voiceBuffer);
    for (int i = 0; i < n; ++i) scratch.gain[i] = 0.3f + 0.01f * float(i);
    std::vector<float> reference;
    for (bool baseline : {false, true}) {
        cpu::forceBaseline(baseline);
        std::vector<float> first(2 * n, -1.0f), added(2 * n, 0.0f);
        ASSERT_TRUE(voice.amplifyInto(scratch, first.data(), n, true));
        ASSERT_TRUE(voice.amplifyInto(scratch, added.data(), n, false));
        for (int x = 0; x < 2 * n; ++x)
            EXPECT_EQ(std::bit_cast<uint32_t>(first[size_t(x)]), std::bit_cast<uint32_t>(added[size_t(x)])) << x;
        EXPECT_FALSE(std::signbit(first[2]));
        EXPECT_FALSE(std::signbit(first[17]));
        std::vector<float> twice = first;
        ASSERT_TRUE(voice.amplifyInto(scratch, twice.data(), n, false));
        for (int x = 0; x < 2 * n; ++x) EXPECT_EQ(twice[size_t(x)], first[size_t(x)] + added[size_t(x)]) << x;
        if (reference.empty()) reference = twice;
        for (int x = 0; x < 2 * n; ++x)
            EXPECT_EQ(std::bit_cast<uint32_t>(twice[size_t(x)]), std::bit_cast<uint32_t>(reference[size_t(x)])) << x;

        // A runaway sample in a whole vector or in the partial last one: both
        // forms say so, and the whole render adds nothing.
        for (int at : {1, 5, 9, 12}) {
            VoiceScratch wild = scratch;
            wild.voiceBuffer[at] = 0x1p70f;
            EXPECT_FALSE(voice.amplifyInto(wild, first.data(), n, true)) << at;
            EXPECT_FALSE(voice.amplifyInto(wild, first.data(), n, false)) << at;
            std::vector<float> untouched(2 * n, 0.5f);
            EXPECT_FALSE(voice.renderOutput(wild, untouched.data(), n)) << at;
            EXPECT_EQ(untouched, std::vector<float>(2 * n, 0.5f)) << at;
        }
    }
    cpu::forceBaseline(false);
}

}  // namespace
