/*
 * Drives a state-variable filter with synthetic signals and checks its coefficients, frequency
 * response, retained memory and stride handling. Each test builds its filter through makeFilter,
 * which calls init before setParams, then renders a buffer and inspects the samples or the
 * filter's fields. The filter keeps its low and band values between render calls, so a test can
 * split a signal over several calls or change the mode midway.
 */
#include "synth/voice/StateVariableFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

const RateConstants kRates = makeRateConstants(44100);

StateVariableFilter makeFilter(float mode, float cutoff, float resonance) {
    StateVariableFilter f;
    f.init();
    const float p[3] = {mode, cutoff, resonance};
    f.setParams(p, kRates);
    return f;
}

// Steady-state gain of a sine through the filter, by correlation.
double gainAt(float mode, float cutoffParam, double hz) {
    StateVariableFilter f = makeFilter(mode, cutoffParam, 0);
    constexpr int kLength = 44100;
    std::vector<float> x(kLength);
    for (int i = 0; i < kLength; ++i) x[i] = float(std::sin(2.0 * M_PI * hz * i / 44100.0));
    std::vector<float> y(kLength);
    f.render(x.data(), y.data(), kLength);
    double in = 0.0, out = 0.0;
    // Only the second half is measured, so the start-up transient has died down. At a whole number
    // of hertz, half a second holds a whole number of half cycles, so the energy sums don't depend
    // on where the window cuts the sine. The gain is the square root of their ratio.
    for (int i = kLength / 2; i < kLength; ++i) {
        in += double(x[i]) * x[i];
        out += double(y[i]) * y[i];
    }
    return std::sqrt(out / in);
}

TEST(StateVariableFilter, CoefficientsFromTheirParameters) {
    StateVariableFilter f = makeFilter(1, 64, 32);
    EXPECT_FLOAT_EQ(f.cutoff, 0.03125f);
    EXPECT_FLOAT_EQ(f.damping, 0.75f);
    EXPECT_FLOAT_EQ(makeFilter(1, 128, 0).cutoff, 1.0f);
}

// The probes lie three octaves either side of the corner (439 / 8 is about 55, 439 x 8 about
// 3520). At 12 dB per octave that is 36 dB, a gain of about 1/64 = 0.016.
TEST(StateVariableFilter, ModesShapeTheSpectrumAroundTheCutoff) {
    // Cutoff 64 lies near 439 Hz. q = 1 throughout.
    struct Case {
        float mode;
        double lowGain, highGain;  // expected at 55 Hz and 3520 Hz, within a factor
    } cases[] = {
        {1, 1.0, 0.016},   // low-pass: 12 dB per octave above the corner
        {3, 0.016, 1.0},   // high-pass
        {9, 1.0, 0.016},   // mode 9 is mode 1
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(gainAt(c.mode, 64, 55.0), c.lowGain, c.lowGain * 0.2) << c.mode;
        EXPECT_NEAR(gainAt(c.mode, 64, 3520.0), c.highGain, c.highGain * 0.2) << c.mode;
    }
    // Each band-pass skirt falls 6 dB per octave, so three octaves away the gain is about 1/8,
    // under the 0.2 limit.
    EXPECT_LT(gainAt(2, 64, 55.0), 0.2);  // band-pass: low at both ends
    EXPECT_LT(gainAt(2, 64, 3520.0), 0.2);
    EXPECT_LT(gainAt(4, 64, 439.0), 0.1);  // notch at the corner
    EXPECT_NEAR(gainAt(4, 64, 55.0), 1.0, 0.05);
    EXPECT_NEAR(gainAt(5, 64, 3520.0), 1.0, 0.05);  // low + band + high, q = 1: all pass
}

TEST(StateVariableFilter, ThroughModesLeaveStateAndBufferAlone) {
    StateVariableFilter f = makeFilter(1, 80, 64);
    std::vector<float> x(64, 0.5f);
    f.render(x.data(), x.data(), 64);
    const float low = f.low, band = f.band;
    for (float mode : {0.0f, 6.0f, 7.0f, 8.0f}) {
        const float p[3] = {mode, 80, 64};
        f.setParams(p, kRates);
        // The -9 filler proves that a through mode copies its input to a separate output; the
        // second render covers the in-place case.
        std::vector<float> in(32, 0.25f), out(32, -9.0f);
        f.render(in.data(), out.data(), 32);
        EXPECT_EQ(out, in) << mode;
        f.render(in.data(), in.data(), 32);
        EXPECT_EQ(in, std::vector<float>(32, 0.25f));
        EXPECT_EQ(f.low, low);
        EXPECT_EQ(f.band, band);
    }
    // Back to low-pass: it continues from the same memory as a filter that
    // never stopped.
    const float p[3] = {1, 80, 64};
    f.setParams(p, kRates);
    StateVariableFilter g = f;
    float a = 0.5f, b = 0.5f;
    f.render(&a, &a, 1);
    g.render(&b, &b, 1);
    EXPECT_EQ(a, b);
}

TEST(StateVariableFilter, LowPassAtFullCutoffPassesDcAndFullResonanceRings) {
    StateVariableFilter f = makeFilter(1, 128, 0);
    std::vector<float> x(2000, 1.0f);
    f.render(x.data(), x.data(), 2000);
    EXPECT_NEAR(x.back(), 1.0f, 1e-5f);
    EXPECT_NEAR(f.band, 0.0f, 1e-5f);

    StateVariableFilter r = makeFilter(2, 64, 128);
    EXPECT_EQ(r.damping, 0.0f);
    std::vector<float> y(44100, 0.0f);
    y[0] = 1.0f;
    r.render(y.data(), y.data(), 44100);
    float tailPeak = 0.0f;
    // With zero damping the impulse must still ring after 40000 samples. The window spans about 40
    // cycles at 439 Hz, so it can't miss the peaks.
    for (int i = 40000; i < 44100; ++i) tailPeak = std::max(tailPeak, std::fabs(y[i]));
    EXPECT_GT(tailPeak, 0.01f);
}

TEST(StateVariableFilter, StrideRunsOneSideOfAStereoBuffer) {
    StateVariableFilter mono = makeFilter(1, 70, 40);
    StateVariableFilter left = mono;
    left.stride = 2;
    std::vector<float> m(100), st(200, 7.0f);
    for (int i = 0; i < 100; ++i) m[i] = st[2 * i] = float((i * 37) % 11) - 5.0f;
    mono.render(m.data(), m.data(), 100);
    // The count is samples of one side, not floats in the buffer: 100 steps of stride 2 cover all
    // 200. The 7s on the other side must survive.
    left.render(st.data(), st.data(), 100);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(st[2 * i], m[i]);
        ASSERT_EQ(st[2 * i + 1], 7.0f);
    }
}

}  // namespace
