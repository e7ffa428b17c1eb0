// Patches and the modulation matrix: routes, their clamping by bit pattern,
// and which pass applies which route.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "player/ImageWriter.h"
#include "synth/Dsp.h"
#include "synth/Patch.h"
#include "synth/SynthEngine.h"

namespace {

struct Matrix : ::testing::Test {
    std::unique_ptr<SynthEngine> engine = std::make_unique<SynthEngine>();
    std::vector<uint8_t> bank;

    void load(const PatchBytes& patch) {
        bank = buildPatchBank({patch});
        ASSERT_EQ(engine->init(bank.data(), 44100), EngineResult::Ok);
    }
    // Voice 0 on channel 0 with the given note, velocity and controller 1.
    const float* voiceAfter(int note, int velocity, uint8_t controller1) {
        engine->channelControls[0][1] = controller1;
        engine->voiceChannel[0] = 0;
        engine->voices[0].note = note;
        engine->voices[0].velocity = float(velocity);
        engine->applyPatchToVoice(0);
        return engine->voiceParams[0];
    }
};

TEST_F(Matrix, RouteAmountsScaleTheSource) {
    struct Case {
        uint8_t amount;
        float expected;  // patch byte 10 plus controller 1 (64) x (amount - 64) / 64
    };
    for (const Case c : {Case{64, 10.0f}, Case{0, 0.0f}, Case{127, 73.0f}, Case{255, 128.0f}, Case{96, 42.0f}}) {
        PatchBytes p;
        p.voice[30] = 10;
        p.routes = {{1, c.amount, 30}};
        load(p);
        EXPECT_EQ(voiceAfter(60, 1, 64)[30], c.expected) << int(c.amount);
    }
    // 191/64 of 64 is 191; from 10 that is past 128, cut to 128 (above). From 0 with controller 32:
    PatchBytes p;
    p.routes = {{1, 255, 30}};
    load(p);
    EXPECT_EQ(voiceAfter(60, 1, 32)[30], 95.5f);
}

TEST_F(Matrix, KeyTrackingAroundNote48) {
    PatchBytes p;
    p.voice[30] = 100;
    p.routes = {{12, 128, 30}};  // amount 128: the source value itself
    load(p);
    EXPECT_EQ(voiceAfter(48, 1, 0)[30], 100.0f);
    EXPECT_EQ(voiceAfter(60, 1, 0)[30], 124.0f);
    EXPECT_EQ(voiceAfter(112, 1, 0)[30], 128.0f);
    EXPECT_EQ(voiceAfter(0, 1, 0)[30], 4.0f);
    p.routes = {{200, 128, 30}};  // any source from 12 on is the key
    load(p);
    EXPECT_EQ(voiceAfter(50, 1, 0)[30], 104.0f);
}

TEST_F(Matrix, ClampingIsPerRouteAndOnlyForNamedParameters) {
    PatchBytes p;
    p.voice[30] = 100;
    p.voice[31] = 200;  // named by no route: stays above 128
    p.routes = {{1, 114, 30}, {1, 4, 30}};  // +50 (cut to 128), then -60
    load(p);
    const float* params = voiceAfter(60, 1, 64);
    EXPECT_EQ(params[30], 68.0f);
    EXPECT_EQ(params[31], 200.0f);
}

TEST(ParamClamp, WorksOnTheBitPattern) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float in, out;
    };
    for (const Case c : {Case{-0.0f, 0.0f}, Case{-1e-30f, 0.0f}, Case{-inf, 0.0f}, Case{128.0f, 128.0f},
                         Case{std::nextafter(128.0f, 200.0f), 128.0f}, Case{inf, 128.0f}, Case{nan, 128.0f},
                         Case{64.5f, 64.5f}, Case{0.0f, 0.0f}}) {
        const float got = dsp::clampParam(c.in);
        EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(c.out)) << c.in;
    }
    const float negativeNan = -nan;
    EXPECT_EQ(std::bit_cast<uint32_t>(dsp::clampParam(negativeNan)), 0u);
}

TEST_F(Matrix, VelocityRouteSeesTheNewNoteOneFrameLate) {
    PatchBytes p;
    p.voice[34] = 100;
    p.voice[35] = 64;
    p.routes = {{0, 127, 37}};
    load(p);
    const uint8_t noteOn[] = {0x90, 60, 100, 0xFD};
    engine->processEvents(noteOn);
    EXPECT_EQ(engine->voiceParams[0][37], 0.0f);  // still the voice's previous velocity, 0
    float out[2];
    engine->render(out, 1, nullptr, 0);
    EXPECT_EQ(engine->voiceParams[0][37], 98.4375f);
}

TEST_F(Matrix, RoutesGoToTheirOwnPass) {
    PatchBytes p;
    p.voice[0] = 5;
    p.channel[24] = 7;
    p.channel[0] = 50;
    p.routes = {{8, 0, 83}, {9, 0, 84}, {1, 128, 59}, {0, 128, 59}, {3, 128, 5}};
    load(p);
    engine->channelControls[0][1] = 20;
    engine->channelControls[0][3] = 30;
    // Envelope outputs are non-zero for a sounding voice; source 8 to index 83
    // must still do nothing in either pass.
    engine->voices[0].env[0].out = 90.0f;
    const float* voice = voiceAfter(60, 100, 20);
    EXPECT_EQ(voice[5], 30.0f);
    engine->applyPatchToChannel(0);
    const float* channel = engine->channelParams[0];
    EXPECT_EQ(channel[24], 7.0f);   // source 8 skipped
    EXPECT_EQ(channel[0], 70.0f);   // controller 1 added; velocity reads 0 on a channel
    EXPECT_EQ(channel[5], 0.0f);    // voice-destination route not applied here
}

// A channel whose inputs are unchanged keeps its parameters; a change of any
// input, made in place in the bank, builds them anew. With more routes than
// a channel remembers, every call builds them.
TEST_F(Matrix, ChannelParametersFollowEveryChangeOfTheirInputs) {
    struct Case {
        const char* change;
        int routeCount;  // the cc1 route to the level, then routes that change nothing
        void (*apply)(SynthEngine& engine, uint8_t* patch);
        float level;
    };
    const Case cases[] = {
        {"none", 1, [](SynthEngine&, uint8_t*) {}, 70.0f},
        {"controller", 1, [](SynthEngine& e, uint8_t*) { e.channelControls[0][1] = 40; }, 90.0f},
        {"channel byte", 1, [](SynthEngine&, uint8_t* patch) { patch[Patch::kChannelParamBase] = 60; }, 80.0f},
        {"route amount", 1, [](SynthEngine&, uint8_t* patch) { patch[Patch::kRoutesOffset + 1] = 96; }, 60.0f},
        {"route count", 1, [](SynthEngine&, uint8_t* patch) { patch[Patch::kRouteCountOffset] = 0; }, 50.0f},
        {"controller, many routes", 40, [](SynthEngine& e, uint8_t*) { e.channelControls[0][1] = 40; }, 90.0f},
    };
    for (const Case& c : cases) {
        PatchBytes p;
        p.channel[0] = 50;
        p.channel[Channel::kBassBoost] = 40;
        p.routes = {{1, 128, 59}};
        p.routes.resize(size_t(c.routeCount), {1, 64, 60});
        load(p);
        engine->channelControls[0][1] = 20;
        engine->applyPatchToChannel(0);
        ASSERT_EQ(engine->channelParams[0][0], 70.0f);
        c.apply(*engine, bank.data() + bank[0]);
        engine->applyPatchToChannel(0);
        EXPECT_EQ(engine->channelParams[0][0], c.level) << c.change;
        EXPECT_EQ(engine->channels[0].gain, c.level / 128.0f * 0.6f) << c.change;
    }
    // A reset strip takes its coefficients back at the next call.
    Channel& strip = engine->channels[0];
    const float shelf = strip.bass.b0;
    ASSERT_NE(shelf, 0.0f);
    strip.reset();
    engine->applyPatchToChannel(0);
    EXPECT_EQ(strip.bass.b0, shelf);
}

TEST_F(Matrix, WithoutRoutesTheBytesComeThroughAndFreeVoicesAreLeftAlone) {
    PatchBytes p;
    for (int k = 0; k < kVoiceParamCount; ++k) p.voice[size_t(k)] = uint8_t(k * 4);
    load(p);
    const float* params = voiceAfter(60, 100, 0);
    for (int k = 0; k < kVoiceParamCount; ++k) EXPECT_EQ(params[k], float(k * 4));

    engine->voiceChannel[1] = -1;
    engine->voiceParams[1][3] = -5.0f;
    engine->applyPatchToVoice(1);
    EXPECT_EQ(engine->voiceParams[1][3], -5.0f);
}

}  // namespace
