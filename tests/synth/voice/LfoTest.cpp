#include "synth/voice/Lfo.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// shape, key sync, one-shot, rate, start phase, polarity, amount
Lfo makeLfo(float shape, float keySync, float oneShot, float rate, float startPhase, float polarity,
            float amount) {
    Lfo l;
    l.init(777u);
    const float p[7] = {shape, keySync, oneShot, rate, startPhase, polarity, amount};
    l.setParams(p);
    return l;
}

TEST(Lfo, RateAndStartPhaseConversions) {
    EXPECT_EQ(makeLfo(0, 0, 0, 0, 0, 0, 0).rate, 1u << 20);
    EXPECT_EQ(makeLfo(0, 0, 0, 128, 0, 0, 0).rate, 1u << 30);
    EXPECT_EQ(makeLfo(0, 0, 0, 64, 64, 0, 0).startPhase, 1u << 31);
    // 128 rounds to 2^31, which converts to 0x80000000 and doubles to 0.
    EXPECT_EQ(makeLfo(0, 0, 0, 64, 128, 0, 0).startPhase, 0u);
}

TEST(Lfo, KeySyncedBipolarSawStartsAtMinusHalfAndRises) {
    Lfo l = makeLfo(0, 1, 0, 64, 0, 2, 100);
    l.phase = 123456789u;
    l.noteOn();
    l.tick();
    EXPECT_EQ(l.out(), -50.0f);
    l.tick();
    EXPECT_NEAR(l.out(), -50.0f + 100.0f * float(l.rate) / 4294967296.0f, 1e-4f);
}

TEST(Lfo, PolaritiesAndShapesAtKnownPhases) {
    struct Case {
        float shape;
        uint32_t phase;
        float polarity;
        float expected;  // amount 100
    } cases[] = {
        {0, 1u << 31, 0, 50.0f},       // saw half way
        {0, 1u << 31, 1, -50.0f},      // negative
        {1, 1u << 30, 0, 50.0f},       // triangle rising through its middle
        {1, 1u << 31, 0, 99.99999f},   // triangle top (complement of the doubled phase)
        {1, 3u << 30, 0, 49.99999f},   // falling through its middle
        {2, 1u << 30, 2, -50.0f},      // square low
        {2, 3u << 30, 2, 49.99999f},   // square high: 1 - 2^-23
        {3, 0, 0, 50.0f},              // sine starts at 0.5 rising
        {3, 1u << 30, 0, 99.99968f},   // peak of the polynomial sine, 0.9999935
        {5, 1u << 30, 2, 0.0f},        // undefined shapes modulate nothing
        {7, 3u << 30, 1, 0.0f},
        {8, 1u << 31, 0, 50.0f},       // low three bits: 8 is the saw
    };
    for (const Case& c : cases) {
        Lfo l = makeLfo(c.shape, 0, 0, 64, 0, c.polarity, 100);
        l.phase = c.phase;
        l.tick();
        EXPECT_NEAR(l.out(), c.expected, 2e-5f) << "shape " << c.shape << " phase " << c.phase;
    }
}

// The output is the one of the last tick, whatever parameters and phase
// have come since: a new patch, a note start.
TEST(Lfo, OutputStaysThatOfTheLastTick) {
    for (const float shape : {0.0f, 1.0f, 2.0f, 3.0f, 4.0f}) {
        Lfo l = makeLfo(shape, 1, 0, 100, 0, 2, 100);
        l.phase = 3u << 30;
        l.tick();
        const float ticked = l.out();
        const float p[7] = {shape == 3.0f ? 0.0f : 3.0f, 1, 0, 30, 40, 1, 60};
        l.setParams(p);
        l.noteOn();
        EXPECT_EQ(l.out(), ticked) << "shape " << shape;
        l.tick();
        EXPECT_NE(l.out(), ticked) << "shape " << shape;
    }
}

TEST(Lfo, OneShotHoldsTheLastPointOfItsCycle) {
    Lfo l = makeLfo(0, 1, 1, 128, 0, 2, 100);  // four ticks per cycle
    l.noteOn();
    for (int i = 0; i < 20; ++i) l.tick();
    EXPECT_EQ(l.phase, 0xFFFFFFFFu);
    EXPECT_NEAR(l.out(), 49.99999f, 1e-5f);
    l.noteOn();  // a key-synced note start runs it again
    l.tick();
    EXPECT_EQ(l.out(), -50.0f);
}

TEST(Lfo, SampleAndHoldDrawsOnlyWhenThePhaseWraps) {
    Lfo l = makeLfo(4, 1, 0, 128, 0, 0, 100);  // rate 2^30: a wrap every fourth tick
    l.noteOn();
    l.tick();  // first tick after a key-synced start draws
    float held = l.out();
    for (int tick = 2; tick <= 17; ++tick) {
        l.tick();
        if ((tick - 1) % 4 == 0) {
            EXPECT_NE(l.out(), held) << tick;
            held = l.out();
        } else {
            EXPECT_EQ(l.out(), held) << tick;
        }
    }
    // The same seed draws the same values.
    Lfo a = makeLfo(4, 0, 0, 128, 0, 0, 100), b = makeLfo(4, 0, 0, 128, 0, 0, 100);
    for (int i = 0; i < 12; ++i) {
        a.tick();
        b.tick();
        ASSERT_EQ(a.out(), b.out());
    }
}

}  // namespace
