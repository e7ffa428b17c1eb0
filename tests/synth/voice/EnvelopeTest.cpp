#include "synth/voice/Envelope.h"

#include <gtest/gtest.h>

namespace {

// attack, decay, sustain, sustain time, release, gain
Envelope makeEnvelope(float attack, float decay, float sustain, float sustainTime, float release) {
    Envelope e;
    e.init();
    const float p[6] = {attack, decay, sustain, sustainTime, release, 128.0f};
    e.setParams(p);
    e.stage = Envelope::Attack;
    return e;
}

TEST(Envelope, Attack64RisesByTwoAndPeaksOnThe64thTick) {
    Envelope e = makeEnvelope(64, 64, 100, 64, 64);
    for (int tick = 1; tick < 64; ++tick) {
        e.tick(1);
        ASSERT_EQ(e.level, 2.0f * float(tick));
        ASSERT_EQ(e.stage, Envelope::Attack);
    }
    e.tick(1);
    EXPECT_EQ(e.level, 128.0f);
    EXPECT_EQ(e.out, 128.0f);
    EXPECT_EQ(e.stage, Envelope::Decay);
    e.tick(1);  // the first decay step is the 65th tick
    EXPECT_FLOAT_EQ(e.level, 128.0f * e.decayFactor);
}

TEST(Envelope, DecayZeroLandsOnTheSustainLevel) {
    Envelope e = makeEnvelope(0, 0, 90, 64, 64);
    e.tick(1);
    EXPECT_EQ(e.level, 128.0f);
    e.tick(1);
    EXPECT_EQ(e.level, 90.0f);
    EXPECT_EQ(e.stage, Envelope::Sustain);
}

TEST(Envelope, SustainTimeHoldsFadesOrSwells) {
    Envelope hold = makeEnvelope(0, 0, 90, 64, 64);
    for (int i = 0; i < 1000; ++i) hold.tick(1);
    EXPECT_EQ(hold.level, 90.0f);

    Envelope fade = makeEnvelope(0, 0, 90, 40, 64);
    EXPECT_NEAR(fade.sustainFactor, 0.9682826f, 1e-7f);
    int ticks = 0;
    while (fade.stage != Envelope::Off && ticks < 10000) {
        fade.tick(1);
        ++ticks;
    }
    EXPECT_EQ(fade.stage, Envelope::Off);  // ended with the gate still set
    EXPECT_EQ(fade.level, 0.0f);
    EXPECT_LT(ticks, 500);

    Envelope swell = makeEnvelope(0, 0, 90, 90, 64);
    for (int i = 0; i < 1000; ++i) swell.tick(1);
    EXPECT_EQ(swell.level, 128.0f);
    EXPECT_EQ(swell.stage, Envelope::Sustain);
}

TEST(Envelope, GateChangesStepTheNewStageInTheSameTick) {
    Envelope e = makeEnvelope(64, 64, 100, 64, 64);
    for (int i = 0; i < 10; ++i) e.tick(1);
    ASSERT_EQ(e.level, 20.0f);
    e.tick(0);  // released during the attack: the release step runs at once
    EXPECT_EQ(e.stage, Envelope::Release);
    EXPECT_FLOAT_EQ(e.level, 20.0f * e.releaseFactor);
    const float released = e.level;
    e.tick(1);  // back during the release: the attack resumes from here
    EXPECT_EQ(e.stage, Envelope::Attack);
    EXPECT_EQ(e.level, released + 2.0f);

    Envelope off;
    off.init();
    const float p[6] = {64, 64, 100, 64, 64, 64};
    off.setParams(p);
    off.tick(1);  // off with the gate set: attack at once
    EXPECT_EQ(off.stage, Envelope::Attack);
    EXPECT_EQ(off.level, 2.0f);
    EXPECT_EQ(off.out, 1.0f);  // gain 64 halves the level
}

TEST(Envelope, ReleaseEndsAtTheFloorWithExactlyZero) {
    Envelope e = makeEnvelope(0, 0, 128, 64, 64);
    e.tick(1);
    e.stage = Envelope::Release;
    e.level = 0.0001220703125f;  // 2^-13 itself counts as ended
    e.releaseFactor = 1.0f;
    e.tick(0);
    EXPECT_EQ(e.stage, Envelope::Off);
    EXPECT_EQ(e.level, 0.0f);
    e.tick(0);
    EXPECT_EQ(e.stage, Envelope::Off);

    Envelope instant = makeEnvelope(0, 0, 128, 64, 0);
    instant.tick(1);
    instant.tick(0);  // release 0: factor 0, off in one tick
    EXPECT_EQ(instant.stage, Envelope::Off);
    EXPECT_EQ(instant.out, 0.0f);
}

}  // namespace
