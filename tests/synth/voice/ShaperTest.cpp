#include "synth/voice/Shaper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "synth/Dsp.h"
#include "tests/support/KernelChoice.h"

namespace {

const RateConstants kRates = makeRateConstants(44100);

Shaper makeShaper(float mode, float drive, float a, float b) {
    Shaper s;
    s.init();
    const float p[4] = {mode, drive, a, b};
    s.setParams(p, kRates);
    return s;
}

float shapeOne(Shaper& s, float x) {
    s.renderMono(&x, 1);
    return x;
}

TEST(Shaper, ArctangentApproximationByExponent) {
    // Within 2e-5 of atan below 2, then the first form's fold-back.
    for (float u = 0.0f; u < 2.0f; u += 0.001f)
        ASSERT_NEAR(Shaper::softClip(u), std::atan(u), 2e-5 * std::atan(u) + 1e-7) << u;
    struct Case {
        float u, g;
    } cases[] = {{2, 1.09252f}, {3, 1.16256f}, {5, 1.04220f}, {10, 0.668414f}, {58, 0.127183f}, {64, 0.115326f}};
    for (const Case& c : cases) {
        EXPECT_NEAR(Shaper::softClip(c.u), c.g, 1e-5f) << c.u;
        EXPECT_NEAR(Shaper::softClip(-c.u), -c.g, 1e-5f) << c.u;
    }
    EXPECT_TRUE(std::signbit(Shaper::softClip(-0.0f)));
}

TEST(Shaper, ArctangentRoundsEveryStepToSinglePrecision) {
    // Each product and sum is rounded once to a float, the constants taken
    // at double precision; expected bits from exact rational arithmetic. The
    // last three land a double result exactly halfway between two floats,
    // where rounding through double would pick the wrong neighbour.
    struct Case {
        float u, g;
    } cases[] = {
        {0x1.19999ap+0f, 0x1.aa7a9ap-1f}, {0x1.a66666p+1f, 0x1.287d5cp+0f},
        {0x1.388p+1f, 0x1.24b164p+0f},    {0x1.cc10bap+1f, 0x1.259448p+0f},
        {0x1.b9f116p-1f, 0x1.6c9782p-1f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Shaper::softClip(c.u), c.g) << c.u;
        EXPECT_EQ(Shaper::softClip(-c.u), -c.g) << c.u;
    }
}

// The overdrive kernel this processor runs and the baseline one.
using ShaperOverdrive = KernelChoice;

TEST_P(ShaperOverdrive, BlocksMatchTheSampleBySampleForm) {
    // The overdrive runs several samples at a time; every sample must come
    // out as softClip gives it alone. Inputs: both forms and their border, where
    // a double lands exactly halfway between two floats, tiny values (whose
    // products are subnormal), zeros, infinities, NaN, and random patterns.
    std::vector<float> x = {1.0f,         0x1.fffffep0f, 2.0f,   0x1.388p+1f, 0x1.cc10bap+1f, 0x1.b9f116p-1f,
                            0x1.19999ap0f, 0.0f,         -0.0f,  1e-20f,      -3e-39f,        0x1p-149f,
                            0x1p-30f,      INFINITY,     -INFINITY, NAN,      1e30f,          -0.75f};
    uint32_t seed = 7;
    for (int i = 0; i < 20000; ++i) {
        seed = seed * 196314165u + 907633515u;
        // Half any bit pattern, half within +-8.
        x.push_back(i % 2 ? std::bit_cast<float>(seed) : float(int32_t(seed)) * 0x1p-28f);
    }
    struct Case {
        float drive, a, b;
    } cases[] = {{32, 128, 64}, {70, 100, 80}, {128, 90, 0}, {0, 128, 127}};
    for (const Case& c : cases) {
        Shaper s = makeShaper(1, c.drive, c.a, c.b);
        // Every offset, so that each input meets each lane and the tail.
        for (size_t offset = 0; offset < 8; ++offset) {
            std::vector<float> y(x.begin() + long(offset), x.end());
            s.renderMono(y.data(), int(y.size()));
            for (size_t i = 0; i < y.size(); ++i) {
                const float expected = s.outGain * Shaper::softClip(x[i + offset] * s.drive + s.bias);
                // A NaN's sign and payload follow the compiler's operand order;
                // any NaN is a runaway to the engine.
                if (std::isnan(expected)) {
                    ASSERT_TRUE(std::isnan(y[i]));
                    continue;
                }
                ASSERT_EQ(std::bit_cast<uint32_t>(y[i]), std::bit_cast<uint32_t>(expected))
                    << "input " << x[i + offset] << " drive " << c.drive;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ShaperOverdrive, ::testing::Values(false, true), kernelChoiceName);

// The clip and bit crusher kernels against their one-sample definitions.
using ShaperSampleModes = KernelChoice;

TEST_P(ShaperSampleModes, BlocksMatchTheOneSampleForm) {
    // Clamp borders, rounding ties (0.5 / 12.795 x 12.795 lands on a half
    // after the scale), products that wrap 32 bits, conversions out of range,
    // zeros, infinities, NaN, and random patterns.
    std::vector<float> x = {-1.0f, 1.0f, -0.5f, 0.0f, -0.0f, 0x1.000002p0f, 0.5f / 12.795f, 2.5f / 12.795f,
                            1e5f,  -1e5f, 3e9f, -3e9f, INFINITY, -INFINITY, NAN, 0x1p-149f};
    uint32_t seed = 11;
    for (int i = 0; i < 4000; ++i) {
        seed = seed * 196314165u + 907633515u;
        x.push_back(i % 2 ? std::bit_cast<float>(seed) : float(int32_t(seed)) * 0x1p-29f);
    }
    struct Case {
        float mode, drive, a, b;
    } cases[] = {{2, 48, 64, 96}, {2, 0, 128, 0}, {3, 32, 10, 3}, {3, 128, 0, 127}, {3, 20, 100, 0}};
    for (const Case& c : cases) {
        Shaper s = makeShaper(c.mode, c.drive, c.a, c.b);
        const auto oneSample = [&](float in) {
            if (s.mode == Shaper::Clip) return s.outGain * std::min(std::max(in * s.drive + s.bias, -1.0f), 1.0f);
            const uint32_t k = uint32_t(dsp::roundToInt32(in * s.crushScale)) * uint32_t(s.crushStep);
            return float(std::clamp(int32_t(k), -32767, 32767) ^ s.crushMask) * (1.0f / 32768.0f);
        };
        // Every offset, so that each input meets each lane and the tail.
        for (size_t offset = 0; offset < 8; ++offset) {
            std::vector<float> y(x.begin() + long(offset), x.end());
            s.renderMono(y.data(), int(y.size()));
            for (size_t i = 0; i < y.size(); ++i) {
                const float expected = oneSample(x[i + offset]);
                if (std::isnan(expected)) {
                    ASSERT_TRUE(std::isnan(y[i])) << "input " << x[i + offset] << " mode " << c.mode;
                    continue;
                }
                ASSERT_EQ(std::bit_cast<uint32_t>(y[i]), std::bit_cast<uint32_t>(expected))
                    << "input " << x[i + offset] << " mode " << c.mode << " drive " << c.drive;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ShaperSampleModes, ::testing::Values(false, true), kernelChoiceName);

TEST(Shaper, OverdriveLevels) {
    Shaper s = makeShaper(1, 32, 128, 64);  // drive 1, no bias
    struct Case {
        float in, out;
    } cases[] = {{1, 0.999995f}, {1.5f, 1.25133f}, {3, 1.48021f}, {-3, -1.48021f}, {10, 0.851051f}};
    for (const Case& c : cases) EXPECT_NEAR(shapeOne(s, c.in), c.out, 2e-5f) << c.in;
    Shaper hot = makeShaper(1, 128, 128, 64);  // drive 64 folds a full input back
    EXPECT_NEAR(shapeOne(hot, 1.0f), 0.0741561f, 1e-6f);
}

TEST(Shaper, ClipWithBias) {
    Shaper s = makeShaper(2, 48, 64, 96);  // drive 2, output 0.5, bias 1
    EXPECT_FLOAT_EQ(s.drive, 2.0f);
    EXPECT_FLOAT_EQ(shapeOne(s, -1.0f), -0.5f);
    EXPECT_FLOAT_EQ(shapeOne(s, -0.2f), 0.3f);
    EXPECT_FLOAT_EQ(shapeOne(s, 0.0f), 0.5f);
}

TEST(Shaper, BitcrushStepAndMask) {
    Shaper s = makeShaper(3, 32, 10, 0);
    EXPECT_EQ(s.crushStep, 2561);
    EXPECT_NEAR(s.crushScale, 12.795f, 1e-3f);
    EXPECT_FLOAT_EQ(shapeOne(s, 0.1f), 2561.0f / 32768.0f);
    Shaper masked = makeShaper(3, 32, 10, 3);
    EXPECT_EQ(masked.crushMask, 1536);
    EXPECT_FLOAT_EQ(shapeOne(masked, 0.1f), float(2561 ^ 1536) / 32768.0f);
    // Beyond the 16-bit range the product is clamped; huge inputs (whose
    // rounding overflows 32 bits) still give bounded values.
    EXPECT_FLOAT_EQ(shapeOne(s, 3.0f), 32767.0f / 32768.0f);
    for (float x : {1e10f, -1e10f, INFINITY, -INFINITY}) {
        const float y = shapeOne(masked, x);
        EXPECT_TRUE(std::isfinite(y) && std::fabs(y) < 2.0f) << x;
    }
}

TEST(Shaper, SampleRateHoldsEachTakenSample) {
    Shaper s = makeShaper(4, 32, 100, 0);
    EXPECT_EQ(s.holdStep, 942880704u);
    std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    s.renderMono(x.data(), int(x.size()));
    // Carries on the fifth and the tenth sample.
    EXPECT_EQ(x, (std::vector<float>{0, 0, 0, 0, 5, 5, 5, 5, 5, 10}));
    Shaper frozen = makeShaper(4, 32, 128, 0);  // 2 x 2^31 wraps to 0: never carries
    EXPECT_EQ(frozen.holdStep, 0u);
}

TEST(Shaper, FilterModesSetBothFilters) {
    Shaper s = makeShaper(5, 32, 64, 32);
    EXPECT_EQ(s.filterA.mode, 1);
    EXPECT_EQ(s.filterB.mode, 1);
    EXPECT_FLOAT_EQ(s.filterA.cutoff, 0.03125f);
    EXPECT_FLOAT_EQ(s.filterB.damping, 0.75f);
    EXPECT_EQ(makeShaper(9, 32, 64, 32).filterA.mode, 5);
}

TEST(Shaper, ModesBeyondNineAreOff) {
    for (float mode : {9.5f, 10.0f, 12.0f, 128.0f, 255.0f}) {
        Shaper s = makeShaper(mode, 64, 64, 64);
        EXPECT_EQ(s.mode, Shaper::Off) << mode;
        std::vector<float> x = {0.5f, -0.25f, 0.125f, 1.0f};
        const std::vector<float> original = x;
        s.renderMono(x.data(), 2);
        s.renderStereo(x.data(), 2);
        EXPECT_EQ(x, original);
    }
    EXPECT_EQ(makeShaper(9.49f, 64, 64, 64).mode, Shaper::Peak);
}

TEST(Shaper, StereoRunsBothSidesWithOneClockAndOneFilterEach) {
    // Per-sample modes: stereo is mono over both sides in turn.
    for (float mode : {1.0f, 2.0f, 3.0f}) {
        Shaper mono = makeShaper(mode, 70, 100, 80), stereo = mono;
        std::vector<float> a(64), b(64);
        for (int i = 0; i < 64; ++i) a[i] = b[i] = std::sin(0.3f * float(i));
        mono.renderMono(a.data(), 64);
        stereo.renderStereo(b.data(), 32);
        EXPECT_EQ(a, b) << mode;
    }
    // Rate reducer: both sides taken at the same carries.
    Shaper hold = makeShaper(4, 32, 100, 0);
    std::vector<float> f;
    for (int i = 1; i <= 6; ++i) f.insert(f.end(), {float(i), float(-i)});
    hold.renderStereo(f.data(), 6);
    EXPECT_EQ(f, (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 5, -5, 5, -5}));
    // Filters: the left side through filterA, the right through filterB, each
    // exactly as a mono run of that side, from states of their own; also when
    // the two filters were left in different modes.
    for (float mode : {5.0f, 6.0f, 7.0f, 8.0f, 9.0f, -1.0f}) {
        Shaper filter = makeShaper(mode < 0 ? 5.0f : mode, 32, 70, 40);
        filter.filterB.low = 0.25f;
        filter.filterB.band = -0.5f;
        if (mode < 0) filter.filterB.mode = StateVariableFilter::HighPass;
        Shaper monoL = filter, monoR = filter;
        std::vector<float> st(200), l(100), r(100);
        for (int i = 0; i < 100; ++i) {
            st[2 * i] = l[i] = float(i % 7) - 3.0f;
            st[2 * i + 1] = r[i] = i % 9 == 0 ? -0.0f : float(i % 5) - 2.0f;
        }
        filter.renderStereo(st.data(), 100);
        monoL.renderMono(l.data(), 100);
        monoR.filterA = monoR.filterB;
        monoR.renderMono(r.data(), 100);
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(std::bit_cast<uint32_t>(st[2 * i]), std::bit_cast<uint32_t>(l[i])) << mode << " " << i;
            ASSERT_EQ(std::bit_cast<uint32_t>(st[2 * i + 1]), std::bit_cast<uint32_t>(r[i])) << mode << " " << i;
        }
        EXPECT_EQ(filter.filterA.low, monoL.filterA.low);
        EXPECT_EQ(filter.filterB.band, monoR.filterA.band);
    }
}

}  // namespace
