/*
 * Checks that a block of global parameters reaches the engine's master effects as the right
 * coefficients, and that the delay and the cut then produce the sound those coefficients imply.
 * The engine tests go through init and then setGlobalParams, or stop after init to see the state
 * before any load. The MasterCut tests need no engine: they set a unit directly and read its
 * output and filter state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "synth/SynthEngine.h"
#include "synth/fx/MasterCut.h"

namespace {

// The song's global parameter block.
constexpr uint8_t kSongGlobals[kGlobalParamCount] = {42, 112, 32, 63, 100, 80, 62, 66, 0, 0, 64,
                                                     0,  121, 0,  0,  1,   2,  90, 32, 20, 64, 64};

// Uses EXPECT because a fatal ASSERT needs a function returning void. The bank is static, so it
// outlives the returned engine.
std::unique_ptr<SynthEngine> engineWith(const uint8_t* globals) {
    static const uint8_t bank[4 + 86] = {4, 0, 0, 0};
    auto engine = std::make_unique<SynthEngine>();
    EXPECT_EQ(engine->init(bank, 44100), EngineResult::Ok);
    engine->setGlobalParams(globals);
    return engine;
}

TEST(GlobalParams, SongBlockSetsEveryMasterStage) {
    auto e = engineWith(kSongGlobals);
    EXPECT_EQ(e->globalParams[12], 121.0f);
    EXPECT_EQ(e->reverb.damping, 0.875f);
    EXPECT_EQ(e->reverb.inputGain, 0.4921875f);
    EXPECT_EQ(e->globalDelay.wet, 0.5625f);
    // 248 samples a step: 62 * 248 = 15376 and 66 * 248 = 16368.
    EXPECT_EQ(e->globalDelay.baseLeft, 15376);
    EXPECT_EQ(e->globalDelay.baseRight, 16368);
    EXPECT_EQ(e->globalDelay.depth, 0);
    EXPECT_EQ(e->masterCut.lowCoef, 1.0f / 16384.0f);
    // Parameter 121 gives ((121 + 1) / 128) squared.
    EXPECT_EQ(e->masterCut.highCoef, 0.908447265625f);
    EXPECT_EQ(e->masterCompressor.mode, 5);  // bypass

    // The song's delay through the engine's own global delay: the left side
    // repeats 15375 samples late, the right side 16368.
    std::vector<float> bus(128, 0.0f), mix(2 * 128 * 130, 0.0f);
    // 130 frames are 16640 samples, enough for the first repeat on both sides but too short for a
    // second one fed back.
    for (int f = 0; f < 130; ++f) {
        bus[0] = f == 0 ? 1.0f : 0.0f;
        e->globalDelay.renderSend(bus.data(), mix.data() + 2 * 128 * f, 128);
    }
    for (size_t i = 0; i < mix.size() / 2; ++i) {
        EXPECT_EQ(mix[2 * i], i == 15375 ? 0.5625f : 0.0f) << i;
        EXPECT_EQ(mix[2 * i + 1], i == 16368 ? 0.5625f : 0.0f) << i;
    }
}

// Without global parameters the high-cut coefficient is 0: the master is silent.
TEST(GlobalParams, EngineIsSilentUntilLoaded) {
    static const uint8_t bank[4 + 86] = {4, 0, 0, 0};
    auto e = std::make_unique<SynthEngine>();
    ASSERT_EQ(e->init(bank, 44100), EngineResult::Ok);
    std::vector<float> mix(256, 0.7f);
    e->masterCut.render(mix.data(), 128);
    for (float s : mix) EXPECT_EQ(s, 0.0f);
}

TEST(MasterCut, DcDecaysThroughTheLowCut) {
    struct Case { float low; float high; };
    for (const Case c : {Case{0, 127}, Case{127, 127}, Case{40, 127}}) {
        MasterCut cut;
        cut.setParams(c.low, c.high, RateConstants{});
        std::vector<float> mix(2 * 1000, 1.0f);
        cut.render(mix.data(), 1000);
        for (int i = 0; i < 1000; ++i) {
            // Sample 0 passes whole and each later one shrinks by 1 - lowCoef; at 1/16384 about
            // 0.94 is left after 1000 samples.
            const float expected = float(std::pow(1.0 - double(cut.lowCoef), i));
            ASSERT_NEAR(mix[2 * size_t(i)], expected, 1e-5f) << c.low << " at " << i;
            ASSERT_EQ(mix[2 * size_t(i) + 1], mix[2 * size_t(i)]);
        }
        EXPECT_EQ(cut.highState[0], 0.0f);  // bypassed: never touched
    }
}

TEST(MasterCut, HighCutOnlyBelow127) {
    MasterCut cut;
    cut.setParams(0, 126, RateConstants{});
    EXPECT_EQ(cut.highCoef, (127.0f / 128) * (127.0f / 128));
    std::vector<float> mix(2 * 4, 0.0f);
    mix[0] = 1.0f;  // a left impulse
    cut.render(mix.data(), 4);
    // The low cut's state is still 0 at the first sample, so only the high cut scales it.
    EXPECT_FLOAT_EQ(mix[0], cut.highCoef);
    EXPECT_GT(mix[2], 0.0f);  // smeared into the next sample
    // Each side has its own filter state, so the left impulse must not leak to the right.
    EXPECT_EQ(mix[1], 0.0f);
}

}  // namespace
