#include <gtest/gtest.h>

#include <cmath>

#include "synth/speech/FormantBlend.h"

namespace {

struct BlendFixture : ::testing::Test {
    FormantFrame frames[kFrameCount];
    SpeechRates rates = makeSpeechRates(44100);
    void SetUp() override { buildFormantFrames(frames); }

    SpeechCoeffs blend(int from, int to, float u, float scale = 1.0f) const {
        SpeechCoeffs out;
        blendFrames(frames[from], frames[to], u, scale, rates, out);
        return out;
    }
};

void expectSameCoeffs(const SpeechCoeffs& got, const SpeechCoeffs& want, const char* what) {
    for (int i = 0; i < kCoeffCount; ++i) EXPECT_EQ(got.values[i], want.values[i]) << what << " value " << i;
}

}  // namespace

TEST(FormantBlend, RateConstantsAndLevelToGain) {
    const SpeechRates r = makeSpeechRates(44100);
    EXPECT_NEAR(r.omega, 1.4247587e-4f, 1e-10f);
    EXPECT_NEAR(r.beta, -7.1237933e-5f, 1e-11f);
    const struct {
        float level, gain;
    } cases[] = {{70, 1.0f}, {64, 0.5f}, {62, 0.39685026f}, {0, 3.0759791e-4f}, {-16, 4.8443636e-5f}};
    for (const auto& c : cases) EXPECT_FLOAT_EQ(levelToGain(c.level), c.gain) << c.level;
}

TEST(FormantBlend, ResonatorOfFrame0AndTheOutputFilter) {
    float abc[3];
    resonatorCoeffs(490.0f, 60.0f, levelToGain(64.0f), makeSpeechRates(44100), abc);
    EXPECT_NEAR(abc[0], 0.002435f, 1e-6f);
    EXPECT_NEAR(abc[1], 1.986619f, 1e-6f);
    EXPECT_NEAR(abc[2], -0.991488f, 1e-6f);
    // The treble lift at the end of the chain: 12 kHz, 4 kHz wide, gain 2.
    resonatorCoeffs(12000.0f, 4000.0f, 2.0f, makeSpeechRates(44100), abc);
    EXPECT_NEAR(abc[0], 3.5477f, 1e-4f);
    EXPECT_NEAR(abc[1], -0.20827f, 1e-4f);
    EXPECT_NEAR(abc[2], -0.56558f, 1e-4f);
    // Gain at 0 Hz is the level's gain: a / (1 - b - c).
    EXPECT_NEAR(abc[0] / (1.0f - abc[1] - abc[2]), 2.0f, 1e-5f);
}

// A blend at u = 0 is the running frame's own coefficients, bit for bit,
// whatever the previous frame and whether the classes glide or jump.
TEST_F(BlendFixture, WeightZeroGivesTheRunningFrameExactly) {
    const int pairs[][2] = {{2, 25}, {18, 12}, {63, 4}, {0, 36}, {51, 13}, {31, 32}, {18, 18}};
    for (const auto& p : pairs) {
        const SpeechCoeffs own = blend(p[1], p[1], 0.7f);
        expectSameCoeffs(blend(p[0], p[1], 0.0f), own, "u = 0");
    }
}

TEST_F(BlendFixture, ClassesFarApartJumpLikeClassesGlide) {
    // Silence (class 31) to "dh" (class 20): 11 apart, the target is frame 12
    // from the first control frame on.
    expectSameCoeffs(blend(18, 12, 0.9f), blend(12, 12, 0.0f), "jump");

    // Inside "ey" (both class 2) the weight is u itself: halfway, F1 sits
    // midway between the two frames' and AV (62 dB at both ends) stays put.
    const SpeechCoeffs mid = blend(2, 25, 0.5f);
    float abc[3];
    const float f1Level = 64.0f;  // both frames
    const float f1 = (frames[2].values[kColF1] + frames[25].values[kColF1]) / 2.0f;
    ASSERT_NE(frames[2].values[kColF1], frames[25].values[kColF1]);
    resonatorCoeffs(f1, 60.0f, levelToGain(f1Level), rates, abc);
    EXPECT_FLOAT_EQ(mid.values[3], abc[0]);
    EXPECT_FLOAT_EQ(mid.values[4], abc[1]);
    EXPECT_EQ(mid.values[kCoeffAV], levelToGain(62.0f));

    // From "w" (class 4) into "aa" (class 2) the exponent is 2: at u = 0.5 the
    // weight is 1/4, so F1 lies a quarter of the way back towards w's.
    const FormantFrame& w = frames[63];
    ASSERT_EQ(w.values[kColBlendClass], 4.0f);
    const SpeechCoeffs wa = blend(63, 4, 0.5f);
    const float waF1 = 790.0f + (w.values[kColF1] - 790.0f) * 0.25f;
    const float level = 64.0f + (w.values[kColA1] - 64.0f) * 0.25f;
    resonatorCoeffs(waF1, 60.0f, levelToGain(level), rates, abc);
    EXPECT_FLOAT_EQ(wa.values[3], abc[0]);
    EXPECT_FLOAT_EQ(wa.values[4], abc[1]);
}

TEST_F(BlendFixture, FormantScaleMovesFrequenciesNotBandwidths) {
    const float scale = 0.70710677f;
    const SpeechCoeffs scaled = blend(0, 0, 0.0f, scale);
    float abc[3];
    // Resonator 1 at 490 x 2^-0.5 = 346.48 Hz, still 60 Hz wide.
    resonatorCoeffs(490.0f * scale, 60.0f, levelToGain(64.0f), rates, abc);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(scaled.values[3 + i], abc[i]);
    EXPECT_NEAR(std::sqrt(-scaled.values[5]), std::exp(-3.14159265f * 60.0f / 44100.0f), 1e-6f);
    // The fixed resonators move too: resonator 6 from 6000 Hz.
    resonatorCoeffs(scale * 6000.0f, 800.0f, levelToGain(-1.0f), rates, abc);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(scaled.values[18 + i], abc[i]);
}
