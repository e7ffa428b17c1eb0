// Our own rounding, 2^x and double-precision functions: exact cases by hand,
// and correct rounding against the C library's long double functions, whose
// 64-bit results are taken only where they lie clear of a float's rounding
// boundary.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "synth/Dsp.h"
#include "synth/Elementary.h"

namespace {

// The reference rounded to float, or nothing (false) when it lies within
// 2^-60 of the midpoint between two floats.
bool referenceFloat(long double v, float& out) {
    const float r = float(v);
    const long double up = (static_cast<long double>(r) + std::nextafter(r, INFINITY)) / 2;
    const long double down = (static_cast<long double>(r) + std::nextafter(r, -INFINITY)) / 2;
    const long double tolerance = fabsl(v) * 0x1p-60L;
    if (fabsl(v - up) < tolerance || fabsl(v - down) < tolerance) return false;
    out = r;
    return true;
}

TEST(RoundToIntegral, TiesGoToEvenAndLargeValuesPass) {
    const float kCases[][2] = {{0.5f, 0.0f},   {1.5f, 2.0f},          {2.5f, 2.0f},          {-2.5f, -2.0f},
                               {-0.4f, -0.0f}, {8388607.5f, 8388608.0f}, {16777216.0f, 16777216.0f},
                               {3.0e9f, 3.0e9f}};
    for (const auto& c : kCases) {
        EXPECT_EQ(std::bit_cast<uint32_t>(dsp::roundToIntegral(c[0])), std::bit_cast<uint32_t>(c[1])) << c[0];
        EXPECT_EQ(dsp::roundToIntegral(double(c[0])), double(c[1])) << c[0];
    }
    EXPECT_TRUE(std::isnan(dsp::roundToIntegral(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_EQ(dsp::roundToInt(-7.5f), -8);
    EXPECT_EQ(dsp::roundToInt32(3.0e9f), INT32_MIN);
    EXPECT_EQ(dsp::roundToInt32(-2147483648.0f), INT32_MIN);
    EXPECT_EQ(dsp::roundToInt32(std::numeric_limits<float>::quiet_NaN()), INT32_MIN);
    EXPECT_EQ(dsp::roundToInt32(2147483520.0f), 2147483520);
}

TEST(AllTame, OneWildSampleAnywhereInTheBlockIsFound) {
    // At every position of blocks with and without a partial last group.
    const float wild[] = {0x1p64f, -0x1p64f, INFINITY, -INFINITY, NAN};
    for (int n : {1, 4, 7, 13}) {
        std::vector<float> x(size_t(n), 0x1.fffffep63f);  // the largest tame value
        x[0] = -0x1.fffffep63f;
        ASSERT_TRUE(dsp::allTame(x.data(), n)) << n;
        for (int at = 0; at < n; ++at)
            for (float w : wild) {
                std::vector<float> y = x;
                y[size_t(at)] = w;
                EXPECT_FALSE(dsp::allTame(y.data(), n)) << "n " << n << " at " << at << " value " << w;
            }
    }
}

TEST(Pow2, ExactCasesAndLimits) {
    for (int k = -149; k <= 127; ++k) EXPECT_EQ(dsp::pow2(float(k)), std::ldexp(1.0f, k)) << k;
    EXPECT_EQ(dsp::pow2(-0.0f), 1.0f);
    EXPECT_EQ(dsp::pow2(0.5f), 1.41421354f);
    EXPECT_EQ(dsp::pow2(128.0f), std::numeric_limits<float>::infinity());
    EXPECT_EQ(dsp::pow2(std::numeric_limits<float>::infinity()), std::numeric_limits<float>::infinity());
    EXPECT_EQ(dsp::pow2(-150.0f), 0.0f);  // 2^-150 ties to even: 0
    EXPECT_EQ(dsp::pow2(-149.9f), std::ldexp(1.0f, -149));
    EXPECT_EQ(dsp::pow2(-std::numeric_limits<float>::infinity()), 0.0f);
    EXPECT_TRUE(std::isnan(dsp::pow2(std::numeric_limits<float>::quiet_NaN())));
    // Just below 128 the result is still finite.
    const float justBelow = std::nextafter(128.0f, 0.0f);
    EXPECT_EQ(dsp::pow2(justBelow), float(exp2l(static_cast<long double>(justBelow))));
}

// Every float input was checked once this way; here every 1009th of them.
TEST(Pow2, IsCorrectlyRoundedAcrossItsRange) {
    const uint32_t kFrom[2] = {0x00000000u, 0x80000000u};  // +0 up to 128, -0 down to -150
    const uint32_t kTo[2] = {0x43000000u, 0xC3160000u};
    int checked = 0;
    for (int side = 0; side < 2; ++side) {
        for (uint32_t bits = kFrom[side]; bits < kTo[side]; bits += 1009) {
            const float x = std::bit_cast<float>(bits);
            float expected;
            if (!referenceFloat(exp2l(static_cast<long double>(x)), expected)) continue;
            ASSERT_EQ(dsp::pow2(x), expected) << std::hexfloat << x;
            ++checked;
        }
    }
    EXPECT_GT(checked, 2000000);
}

// The double-precision functions, rounded to float, over the ranges the
// synthesizer uses them in.
TEST(Elementary, DoubleFunctionsRoundToTheCorrectFloat) {
    struct Case {
        const char* name;
        float from, to;
        std::function<double(double)> mine;
        std::function<long double(long double)> reference;
    };
    const Case kCases[] = {
        {"exp", -20.0f, 20.0f, dsp::expDouble, [](long double y) { return expl(y); }},
        {"exp2", -60.0f, 60.0f, dsp::exp2Double, [](long double y) { return exp2l(y); }},
        {"log2", 1e-6f, 1e6f, dsp::log2Double, [](long double y) { return log2l(y); }},
        {"sin", -20.0f, 20.0f, dsp::sinDouble, [](long double y) { return sinl(y); }},
        {"cos", -20.0f, 20.0f, dsp::cosDouble, [](long double y) { return cosl(y); }},
        {"atan", -100.0f, 100.0f, dsp::atanDouble, [](long double y) { return atanl(y); }},
    };
    for (const Case& c : kCases) {
        int wrong = 0, checked = 0;
        for (int i = 0; i <= 200000; ++i) {
            const float x = c.from + (c.to - c.from) * float(i) / 200000.0f;
            float expected;
            if (!referenceFloat(c.reference(static_cast<long double>(x)), expected)) continue;
            ++checked;
            if (float(c.mine(double(x))) != expected) ++wrong;
        }
        EXPECT_GT(checked, 190000) << c.name;
        EXPECT_EQ(wrong, 0) << c.name;
    }
}

}  // namespace
