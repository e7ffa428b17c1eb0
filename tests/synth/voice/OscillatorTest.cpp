#include "synth/voice/Oscillator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <vector>

#include "synth/CpuFeatures.h"
#include "synth/Dsp.h"
#include "synth/voice/Sine.h"

namespace {

const RateConstants kRates = makeRateConstants(44100);

// mode, ring, transpose, detune, color, level
Oscillator makeOscillator(float mode, float color, float noteValue = 60.0f, float transpose = 64.0f,
                          float detune = 64.0f, float ring = 0.0f) {
    Oscillator o;
    o.init(12345u);
    o.noteValue = noteValue;
    const float p[6] = {mode, ring, transpose, detune, color, 128.0f};
    o.setParams(p, kRates);
    return o;
}

float renderOne(Oscillator& o, float input = 0.0f) {
    float x = input;
    o.render(&x, 1);
    return x;
}

TEST(Oscillator, SineAtQuarterPhasesFromItsBits) {
    Oscillator o = makeOscillator(3, 64);
    o.phase = 0;
    EXPECT_EQ(renderOne(o), 0.0f);
    o.phase = 1u << 30;
    EXPECT_NEAR(renderOne(o), 0.9999935f, 1e-7f);
    o.phase = 3u << 30;
    EXPECT_NEAR(renderOne(o), -0.9999935f, 1e-7f);
}

TEST(Oscillator, SineScalesItsArgumentByTheLevelBeforeThePolynomial) {
    // v = (level x s) x (1 + s^2 x (...)), s folded from the phase's bits; the
    // grouping shows at a level other than 1.
    Oscillator o = makeOscillator(3, 64);
    o.level = 90.0f / 128.0f;
    int mismatches = 0;
    for (uint32_t k = 0; k < 256; ++k) {
        o.phase = k * 0x01010101u + 12345u;
        uint32_t a = o.phase + (1u << 30);
        if (a & 0x80000000u) a = ~a;
        const float y = std::bit_cast<float>((a >> 8) | 0x3F800000u);
        const float sArg = y * 3.1415927f - 4.712389f;
        const float s2 = sArg * sArg;
        const float expected =
            o.level * sArg * (1.0f + s2 * (-0.16666f + s2 * (0.0083143f + s2 * (-0.00018542f))));
        mismatches += renderOne(o) != expected;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(Oscillator, PulseAveragesOverTheStretchEachSampleCovers) {
    Oscillator o = makeOscillator(2, 64);  // w = 0.5
    ASSERT_EQ(o.colorThreshold, 1u << 31);
    o.increment = 1u << 24;  // d = 1/256
    // Current phase a quarter step past the edge: three quarters of the
    // stretch lie high, one quarter low.
    o.phase = (1u << 31) + (1u << 22);
    EXPECT_FLOAT_EQ(renderOne(o), 0.5f);
    o.phase = (1u << 31) + (3u << 22);
    EXPECT_FLOAT_EQ(renderOne(o), -0.5f);
    // Wholly on one side of both edges: exactly +1 or -1, at any step.
    for (uint32_t inc : {1u << 9, 3u << 9, 12345u << 9, 1u << 30}) {
        o.increment = inc;
        o.phase = (1u << 30) + inc;
        EXPECT_EQ(renderOne(o), 1.0f) << inc;
        o.phase = (3u << 30) + inc;
        EXPECT_EQ(renderOne(o), -1.0f) << inc;
    }
}

TEST(Oscillator, PulseRoundsAsItsClosedForm) {
    // Bit for bit, in the processor's kernel and the baseline one: a stretch
    // on one side of both edges gives the level or its negation; otherwise v
    // = (level x (P(x) - P(x - d))) x (1/d), a wrapped stretch taking P at x
    // - d + 1 less the integral over a cycle. Phases on and around both
    // edges, steps from below 2^-23 cycle to half the rate.
    for (bool baseline : {false, true}) {
        cpu::forceBaseline(baseline);
        for (float color : {30.0f, 64.0f, 0.0f, 127.0f}) {
            for (uint32_t increment : {100u, 12740060u * 3u, 1u << 31}) {
                Oscillator o = makeOscillator(2, color);
                o.level = 90.0f / 128.0f;
                o.increment = increment;
                const float w = float(o.colorThreshold >> 9) / 8388608.0f;
                const float d = float(o.increment >> 9) / 8388608.0f;
                auto integral = [w](float u) { return u < w ? u : 2.0f * w - u; };
                int mismatches = 0;
                for (uint32_t k = 0; k < 1024; ++k) {
                    const uint32_t near[] = {0u, o.colorThreshold, o.increment, o.colorThreshold + o.increment};
                    o.phase = k < 512 ? k * 0x00811111u : near[k % 4] + (k % 7) * 512u - 1536u;
                    const float x = float(o.phase >> 9) / 8388608.0f;
                    const bool wrapped = x - d < 0.0f;
                    const float start = wrapped ? x - d + 1.0f : x - d;
                    float expected;
                    if (!wrapped && (x < w) == (start < w)) expected = x < w ? o.level : -o.level;
                    else if (w == 0.0f) expected = -o.level;
                    else {
                        const float before = wrapped ? integral(start) - (2.0f * w - 1.0f) : integral(start);
                        expected = o.level * (integral(x) - before) * (1.0f / d);
                    }
                    mismatches += std::bit_cast<uint32_t>(renderOne(o)) != std::bit_cast<uint32_t>(expected);
                }
                EXPECT_EQ(mismatches, 0) << "color " << color << " increment " << increment << " baseline " << baseline;
            }
        }
    }
    cpu::forceBaseline(false);
}

TEST(Oscillator, BoxFilteredTriangleMatchesTheMeanOfTheIdealWave) {
    // A numerical mean of the ideal wave over the covered stretch, wrapped
    // stretches included, at several corners.
    for (float color : {1.0f, 32.0f, 64.0f, 100.0f, 127.0f}) {
        Oscillator o = makeOscillator(1, color);
        const double w = o.colorThreshold / 4294967296.0;
        o.increment = 1u << 27;  // 1/32 cycle
        const double d = 1.0 / 32.0;
        for (uint32_t ph = 0; ph < 64; ++ph) {
            o.phase = ph * (1u << 26) + 977u * 512u;
            const double x = (o.phase >> 9) / 8388608.0;
            double sum = 0.0;
            constexpr int kSteps = 4000;
            for (int k = 0; k < kSteps; ++k) {
                double u = x - d + d * (k + 0.5) / kSteps;
                if (u < 0.0) u += 1.0;
                sum += u < w ? -1.0 + 2.0 * u / w : 1.0 - 2.0 * (u - w) / (1.0 - w);
            }
            EXPECT_NEAR(renderOne(o), sum / kSteps, 2e-4) << "color " << color << " phase " << ph;
        }
    }
}

TEST(Oscillator, BoxFilteredTriangleRoundsAsItsClosedForm) {
    // Bit for bit: v = (level x (T(x) - T(x - d))) x (1/d), T dividing by the
    // width of its segment; a wrapped stretch takes T at x - d + 1. Corners
    // that leave segments of any width, and of widths that are powers of two
    // (the symmetric triangle, and color 0 with no rising segment).
    for (float color : {30.0f, 64.0f, 0.0f, 127.0f}) {
        Oscillator o = makeOscillator(1, color);
        o.level = 90.0f / 128.0f;
        o.increment = 12740060u * 3u;
        const float w = float(o.colorThreshold >> 9) / 8388608.0f;
        const float d = float(o.increment >> 9) / 8388608.0f;
        auto integral = [w](float u) {
            if (u < w) return -u + u * u / w;
            return (u - w) - (u - w) * (u - w) / (1.0f - w);
        };
        int mismatches = 0;
        for (uint32_t k = 0; k < 512; ++k) {
            o.phase = k * 0x00811111u;
            const float x = float(o.phase >> 9) / 8388608.0f;
            const float start = x - d < 0.0f ? x - d + 1.0f : x - d;
            const float expected = o.level * (integral(x) - integral(start)) * (1.0f / d);
            mismatches += std::bit_cast<uint32_t>(renderOne(o)) != std::bit_cast<uint32_t>(expected);
        }
        EXPECT_EQ(mismatches, 0) << "color " << color;
    }
}

TEST(Oscillator, ColorAtBothEndsGivesTheSameFallingSaw) {
    Oscillator zero = makeOscillator(1, 0);
    Oscillator top = makeOscillator(1, 128);
    EXPECT_EQ(zero.colorThreshold, 0u);
    EXPECT_EQ(top.colorThreshold, 0u);
    EXPECT_EQ(top.noiseDamping, 0.0f);
    // The first sample after init averages the end of the falling segment,
    // just before phase 0: close to -1.
    const float first = renderOne(zero);
    EXPECT_LT(first, -0.99f);
    EXPECT_GE(first, -1.0f);
    Oscillator pulse = makeOscillator(2, 0);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(renderOne(pulse), -1.0f);
}

TEST(Oscillator, OnlyTheLowBitsOfModeAndRingCount) {
    // Mode 8 is off (no phase movement), mode 9 a triangle/saw; ring 2 adds.
    Oscillator off = makeOscillator(8, 64);
    EXPECT_EQ(renderOne(off, 0.25f), 0.25f);
    EXPECT_EQ(off.phase, 0u);
    Oscillator nine = makeOscillator(9, 64);
    Oscillator one = makeOscillator(1, 64);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(renderOne(nine), renderOne(one));
    Oscillator ringTwo = makeOscillator(3, 64, 60, 64, 64, 2);
    Oscillator ringOne = makeOscillator(3, 64, 60, 64, 64, 1);
    ringTwo.phase = ringOne.phase = 1u << 30;
    EXPECT_NEAR(renderOne(ringTwo, 0.5f), 0.5f + 0.9999935f, 1e-6f);
    EXPECT_NEAR(renderOne(ringOne, 0.5f), 0.5f * 0.9999935f, 1e-6f);
}

TEST(Oscillator, FmWithoutModulatorIsThePlainSineAndFoldsAnyArgument) {
    Oscillator fm = makeOscillator(5, 64);
    Oscillator sine = makeOscillator(3, 64);
    for (int i = 0; i < 400; ++i) ASSERT_NEAR(renderOne(fm), renderOne(sine), 2e-6f) << i;
    // Large and negative modulators shift the phase by whole cycles and more.
    for (float b : {-1000.25f, -3.0f, -0.5f, 0.125f, 7.0f, 123456.0f}) {
        Oscillator o = makeOscillator(5, 64);
        o.phase = 0;
        const float v = renderOne(o, b);
        // Against the true sine of the same single-precision argument, reduced
        // by the same single-precision 2 pi.
        const float twoPi = 6.2831855f;
        const float argument = twoPi * (0.0f + 2.0f * b);
        EXPECT_NEAR(v, std::sin(std::fmod(double(argument), double(twoPi))), 2e-5) << b;
    }
}

TEST(Oscillator, FmFoldsEachSampleAloneWhateverItsNeighbours) {
    // Modulators that need the library's reduction sit next to ones that do
    // not; every sample is the one-sample formula.
    const float modulators[] = {0.1f, 5000.5f, -0.3f, 2.0f, 1.2f, -7.75f, 0.0f, 3.1f, -1e6f, 0.45f, 1.9f};
    constexpr int kCount = int(std::size(modulators));
    for (float ring : {0.0f, 1.0f}) {
        Oscillator o = makeOscillator(5, 64, 60, 64, 64, ring);
        o.level = 90.0f / 128.0f;
        o.phase = 0x12345678u;
        uint32_t ph = o.phase;
        float buf[kCount];
        std::copy(std::begin(modulators), std::end(modulators), buf);
        o.render(buf, kCount);
        for (int i = 0; i < kCount; ++i) {
            const float b = modulators[i];
            const float frac = float(ph >> 9) / 8388608.0f;
            const float v = o.level * sine::ofAngle(sine::kTwoPi * (frac + 2.0f * b));
            EXPECT_EQ(buf[i], ring ? b * v : v) << "sample " << i << " ring " << ring;
            ph += o.increment;
        }
        EXPECT_EQ(o.phase, ph);
    }
}

TEST(Oscillator, LargeFmArgumentsReduceExactlyAsFmod) {
    // Every 4099th float from 4 pi to 2^30 and a little past it, of both
    // signs (all of them were checked once: none differs).
    const uint32_t from = std::bit_cast<uint32_t>(sine::kFourPi);
    const uint32_t to = std::bit_cast<uint32_t>(1.1e9f);
    int mismatches = 0;
    for (uint32_t b = from; b < to; b += 4099)
        for (uint32_t sign : {0u, 0x80000000u}) {
            const float x = std::bit_cast<float>(b | sign);
            mismatches += std::bit_cast<uint32_t>(sine::remainderTwoPi(x)) !=
                          std::bit_cast<uint32_t>(std::fmod(x, sine::kTwoPi));
        }
    EXPECT_EQ(mismatches, 0);
}

TEST(Oscillator, AnySplitOfAFrameGivesTheSameSamples) {
    // Groups of samples and a last partial group: the same values and phase
    // as one sample at a time, in every mode and both ring settings.
    for (int mode = 1; mode <= 5; ++mode)
        for (float ring : {0.0f, 1.0f}) {
            Oscillator whole = makeOscillator(float(mode), 40, 71, 90, 70, ring);
            Oscillator single = whole;
            std::vector<float> a(23), b(23);
            for (size_t i = 0; i < a.size(); ++i) a[i] = b[i] = 0.25f + 0.01f * float(i);
            whole.render(a.data(), 5);
            whole.render(a.data() + 5, 18);
            for (size_t i = 0; i < b.size(); ++i) single.render(&b[i], 1);
            for (size_t i = 0; i < a.size(); ++i)
                ASSERT_EQ(std::bit_cast<uint32_t>(a[i]), std::bit_cast<uint32_t>(b[i]))
                    << "mode " << mode << " ring " << ring << " sample " << i;
            EXPECT_EQ(whole.phase, single.phase);
        }
}

TEST(Oscillator, PitchFollowsTheNoteAndSaturatesAtHalfTheRate) {
    Oscillator o = makeOscillator(3, 64, 60);
    EXPECT_EQ(o.increment, 12740060u);
    o = makeOscillator(3, 64, 200);
    EXPECT_EQ(o.increment, 1u << 31);
    // Noise cutoff follows the oscillator's own transpose only.
    EXPECT_FLOAT_EQ(makeOscillator(4, 0, 30, 64).noiseCutoff, 0.03125f);
    EXPECT_FLOAT_EQ(makeOscillator(4, 0, 90, 64).noiseCutoff, 0.03125f);
    EXPECT_FLOAT_EQ(makeOscillator(4, 0, 60, 128).noiseCutoff, 1.0f);
}

TEST(Oscillator, ComingOnTakesThePitchOfTheCurrentNote) {
    // Off, the oscillator skips its conversions, also across new notes; the
    // frame it comes on (or turns to noise) has everything it needs.
    const RateConstants rates = makeRateConstants(44100);
    Oscillator o = makeOscillator(0, 64, 40);
    o.noteValue = 60.0f;
    o.setPitch(rates);  // a note-on while off
    o.noteValue = 72.0f;
    const float off[6] = {0, 0, 64, 64, 64, 128};
    o.setParams(off, rates);
    const float sine[6] = {3, 0, 64, 64, 64, 128};
    o.setParams(sine, rates);
    EXPECT_EQ(o.increment, 2u * 12740060u);
    EXPECT_EQ(o.level, 1.0f);
    const float noise[6] = {4, 0, 128, 64, 64, 128};
    o.setParams(noise, rates);
    EXPECT_FLOAT_EQ(o.noiseCutoff, 1.0f);
    EXPECT_EQ(o.increment, makeOscillator(4, 64, 72, 128).increment);
}

TEST(Oscillator, NoiseSideBySideIsEachOscillatorsOwnFilteredNoise) {
    // Five oscillators (a partial second group) over a frame with a partial
    // last block, against the one-sample formula: the generator's step, the
    // white value from its top bits, the filter, the blend of its parts.
    constexpr int kCount = 5, kSamples = 130;
    std::vector<Oscillator> oscs;
    for (int k = 0; k < kCount; ++k) {
        Oscillator o = makeOscillator(4, 20.0f * float(k), 60, 40.0f + 15.0f * float(k));
        o.init(1000u + 7919u * uint32_t(k));
        o.level = 0.2f * float(k + 1);
        oscs.push_back(o);
    }
    const std::vector<Oscillator> before = oscs;
    std::vector<std::vector<float>> values(kCount, std::vector<float>(kSamples));
    Oscillator* list[kCount];
    float* out[kCount];
    for (int k = 0; k < kCount; ++k) {
        list[k] = &oscs[size_t(k)];
        out[k] = values[size_t(k)].data();
    }
    Oscillator::renderNoiseLanes(list, out, kCount, kSamples);
    for (int k = 0; k < kCount; ++k) {
        Oscillator o = before[size_t(k)];
        for (int i = 0; i < kSamples; ++i) {
            o.noiseSeed = o.noiseSeed * 196314165u + 907633515u;
            const float r = std::bit_cast<float>((o.noiseSeed >> 9) | 0x40000000u) - 3.0f;
            o.noiseLow += o.noiseCutoff * o.noiseBand;
            const float h = r - o.noiseDamping * o.noiseBand - o.noiseLow;
            o.noiseBand += o.noiseCutoff * h;
            const float v = o.level * (o.noiseDamping * (h + o.noiseLow) + o.noiseBand);
            ASSERT_EQ(values[size_t(k)][size_t(i)], v) << "oscillator " << k << " sample " << i;
        }
        EXPECT_EQ(oscs[size_t(k)].noiseSeed, o.noiseSeed);
        EXPECT_EQ(oscs[size_t(k)].noiseLow, o.noiseLow);
        EXPECT_EQ(oscs[size_t(k)].noiseBand, o.noiseBand);
    }
}

TEST(Oscillator, NoiseIsWhiteAtColor0AndDependsOnlyOnTheSeed) {
    Oscillator a = makeOscillator(4, 0);
    Oscillator b = makeOscillator(4, 0);
    std::vector<float> x(4096, 0.0f), y(4096, 0.0f);
    a.render(x.data(), int(x.size()));
    b.render(y.data(), int(y.size()));
    EXPECT_EQ(x, y);
    double mean = 0.0, power = 0.0, lag1 = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        mean += x[i];
        power += double(x[i]) * x[i];
        if (i) lag1 += double(x[i]) * x[i - 1];
    }
    mean /= double(x.size());
    EXPECT_NEAR(mean, 0.0, 0.05);
    EXPECT_NEAR(power / double(x.size()), 1.0 / 3.0, 0.05);  // uniform on [-1, 1)
    EXPECT_LT(std::fabs(lag1 / power), 0.1);
}

TEST(Oscillator, EveryModeStaysFiniteAtExtremeSettings) {
    // Notes and transposes from the lowest (steps below 2^-23 cycle) to far
    // above the saturation at half the rate, colors at both ends.
    const float notes[] = {-192.0f, -100.0f, 0.0f, 60.0f, 127.0f, 191.0f};
    const float colors[] = {0.0f, 1.0f, 64.0f, 127.0f, 128.0f};
    for (int mode = 0; mode < 8; ++mode)
        for (float note : notes)
            for (float transpose : {0.0f, 64.0f, 128.0f})
                for (float color : colors)
                    for (float ring : {0.0f, 1.0f}) {
                        Oscillator o = makeOscillator(float(mode), color, note, transpose, 128.0f, ring);
                        std::vector<float> buf(600, 0.75f);
                        o.render(buf.data(), int(buf.size()));
                        for (float v : buf)
                            ASSERT_TRUE(std::isfinite(v) && std::fabs(v) < 64.0f)
                                << "mode " << mode << " note " << note << " transpose " << transpose
                                << " color " << color << " ring " << ring << " value " << v;
                    }
}

TEST(Oscillator, WideKernelsGiveTheBaselineBits) {
    // The triangle/saw, the pulse, the sine and the FM in the processor's
    // kernels and in the baseline ones, over steps from below 2^-23 cycle to
    // half the rate, colors at both ends, levels 0 and below 1, both ring
    // settings, frames of any length from any phase, modulators that need
    // the large reduction among small ones: the same bits.
    if (!cpu::hasAvx2()) GTEST_SKIP() << "the processor has no AVX2";
    const float notes[] = {-192.0f, 0.0f, 57.0f, 110.0f, 191.0f};
    const float colors[] = {0.0f, 1.0f, 40.0f, 64.0f, 127.0f, 128.0f};
    uint32_t seed = 5;
    for (float mode : {1.0f, 2.0f, 3.0f, 5.0f})
        for (float note : notes)
            for (float color : colors)
                for (float ring : {0.0f, 1.0f})
                    for (int n : {128, 13, 3}) {
                        Oscillator wide = makeOscillator(mode, color, note, 64.0f, 70.0f, ring);
                        seed = dsp::nextRandom(seed);
                        wide.phase = seed;
                        wide.level = seed % 3 == 0 ? 0.0f : 90.0f / 128.0f;
                        Oscillator baseline = wide;
                        std::vector<float> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
                        for (int i = 0; i < n; ++i)
                            a[size_t(i)] = b[size_t(i)] = i % 11 == 7 ? -3e5f * float(i) : 0.5f - 0.03f * float(i);
                        wide.render(a.data(), n);
                        cpu::forceBaseline(true);
                        baseline.render(b.data(), n);
                        cpu::forceBaseline(false);
                        for (int i = 0; i < n; ++i)
                            ASSERT_EQ(std::bit_cast<uint32_t>(a[size_t(i)]), std::bit_cast<uint32_t>(b[size_t(i)]))
                                << "mode " << mode << " note " << note << " color " << color << " ring " << ring
                                << " sample " << i << " of " << n;
                        EXPECT_EQ(wide.phase, baseline.phase);
                    }
}

}  // namespace
