#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "synth/fx/Compressor.h"
#include "tests/support/KernelChoice.h"

namespace {

constexpr int kFrame = 128;
using Params = std::array<float, kCompressorParamCount>;

// p: detector, stereo, make-up, look-ahead ms, threshold, ratio, attack, release, output.
struct CompressorFixture {
    std::unique_ptr<Compressor> unit = std::make_unique<Compressor>();
    float scratch[2 * kFrame] = {};
    explicit CompressorFixture(const Params& p) {
        *unit = Compressor{};
        unit->init();
        set(p);
    }
    void set(const Params& p) { unit->setParams(p.data(), RateConstants{}); }
    // Runs the signal through in frames of 128; returns the output.
    std::vector<float> run(std::vector<float> signal) {
        for (size_t at = 0; at < signal.size(); at += 2 * kFrame) {
            const int n = int(std::min<size_t>(kFrame, (signal.size() - at) / 2));
            unit->render(signal.data() + at, n, scratch);
        }
        return signal;
    }
};

std::vector<float> constant(int frames, float left, float right) {
    std::vector<float> s(2 * size_t(frames));
    for (size_t i = 0; i < s.size(); i += 2) { s[i] = left; s[i + 1] = right; }
    return s;
}

std::vector<float> ramp(int frames) {
    std::vector<float> s(2 * size_t(frames));
    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.001f * float(int(i % 37) - 18);
    return s;
}

// mode = ((nearest(p0) - 1) AND 5) + 2 nearest(p1): beyond the useful values
// 0 to 2, p0 = 3 gives (2 AND 5) = 0 and p0 = 5 gives 4, a bypass.
TEST(Compressor, ModeFromDetectorAndStereoFlag) {
    struct Case { float p0, p1; int32_t mode; };
    const Case cases[] = {
        {0, 0, 5}, {0, 1, 7}, {1, 0, 0}, {1, 1, 2}, {2, 0, 1}, {2, 1, 3}, {3, 0, 0}, {3, 1, 2},
        {5, 0, 4}, {1.5f, 0.5f, 1}, {2.5f, 1.4f, 3},
    };
    for (const Case& c : cases) {
        CompressorFixture f({c.p0, c.p1, 0, 0, 64, 0, 0, 0, 64});
        EXPECT_EQ(f.unit->mode, c.mode) << c.p0 << " " << c.p1;
    }
}

TEST(Compressor, BypassPassesUndelayedAndHoldsState) {
    for (float stereo : {0.0f, 1.0f}) {
        CompressorFixture f({1, 0, 0, 2, 0, 128, 10, 10, 80});
        f.run(ramp(300));  // leave some state behind
        f.set({0, stereo, 0, 2, 0, 128, 10, 10, 80});
        const int32_t linePos = f.unit->linePos;
        const float gain = f.unit->gainLeft;
        const std::vector<float> line(f.unit->line, f.unit->line + 2 * kCompressorLinePairs);
        const std::vector<float> in = ramp(300);
        EXPECT_EQ(f.run(in), in);
        EXPECT_EQ(f.unit->linePos, linePos);
        EXPECT_EQ(f.unit->gainLeft, gain);
        EXPECT_EQ(std::vector<float>(f.unit->line, f.unit->line + 2 * kCompressorLinePairs), line);
    }
}

// Below the threshold the compressor is a delay of lookahead + 1 samples with
// the output level; make-up adds 1 / threshold.
TEST(Compressor, QuietInputIsDelayedAndScaled) {
    struct Case { const char* name; float makeUp, lookaheadMs, output; int delay; float scale; };
    const Case cases[] = {
        {"no look-ahead, unity", 0, 0, 64, 1, 1.0f},
        {"1 ms look-ahead, +6 dB", 0, 1, 80, 45, 2.0f},
        {"make-up on at threshold 0.25", 1, 0, 64, 1, 4.0f},
        {"make-up and output level", 1, 2, 48, 89, 2.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Per-side peak detector, threshold 0.25 (p4 = 64).
        CompressorFixture f({1, 1, c.makeUp, c.lookaheadMs, 64, 128, 20, 20, c.output});
        const std::vector<float> in = ramp(600);
        const std::vector<float> out = f.run(in);
        for (size_t i = 0; i < size_t(2 * c.delay); ++i) ASSERT_EQ(out[i], 0.0f);
        for (size_t i = size_t(2 * c.delay); i < out.size(); ++i)
            ASSERT_NEAR(out[i], in[i - size_t(2 * c.delay)] * c.scale, 1e-6f) << i;
    }
}

// Ratio 1 limits: a constant input at twice the threshold comes out at the
// threshold with every detector once it has settled.
TEST(Compressor, RatioOneHoldsLoudInputAtThreshold) {
    const float threshold = 0.25f;  // p4 = 64
    for (float detector : {1.0f, 2.0f}) {
        for (float stereo : {0.0f, 1.0f}) {
            SCOPED_TRACE(testing::Message() << "detector " << detector << " stereo " << stereo);
            CompressorFixture f({detector, stereo, 0, 0, 64, 128, 0, 0, 64});
            const std::vector<float> out = f.run(constant(9000, 2 * threshold, 2 * threshold));
            EXPECT_NEAR(out[out.size() - 2], threshold, 1e-4f);
            EXPECT_NEAR(out[out.size() - 1], threshold, 1e-4f);
        }
    }
    // A loud sine with peak detection and smooth gains: its peaks settle at the threshold.
    CompressorFixture f({1, 1, 0, 1, 64, 128, 16, 64, 64});
    std::vector<float> sine(2 * 44100);
    for (size_t i = 0; i < sine.size(); i += 2)
        sine[i] = sine[i + 1] = std::sin(2.0f * 3.14159265f * 220.0f * float(i / 2) / 44100.0f);
    const std::vector<float> out = f.run(sine);
    float peak = 0.0f;
    for (size_t i = out.size() / 2; i < out.size(); ++i) peak = std::max(peak, std::fabs(out[i]));
    EXPECT_NEAR(peak, threshold, 0.01f);
}

TEST(Compressor, OnlyADetectorChangeResetsTheGains) {
    CompressorFixture f({1, 1, 0, 0, 64, 128, 0, 90, 64});
    f.run(constant(200, 1.0f, 0.5f));
    const float left = f.unit->gainLeft;
    const float right = f.unit->gainRight;
    EXPECT_LT(left, 0.5f);
    EXPECT_NE(left, right);  // each side smooths its own gain
    f.set({1, 1, 1, 3, 80, 100, 10, 20, 70});
    EXPECT_EQ(f.unit->gainLeft, left);
    EXPECT_EQ(f.unit->gainRight, right);
    f.set({2, 1, 1, 3, 80, 100, 10, 20, 70});
    EXPECT_EQ(f.unit->gainLeft, 1.0f);
    EXPECT_EQ(f.unit->gainRight, 1.0f);
    EXPECT_EQ(f.unit->peakLeft, 0.0f);

    // The first mode after init is linked peak, the mode init leaves as the
    // last reset: nothing is reset and the gains rise from 0.
    CompressorFixture fresh({1, 0, 0, 0, 64, 0, 0, 0, 64});
    EXPECT_EQ(fresh.unit->gainLeft, 0.0f);
}

// The peak follower decays by 0.9998 a sample: to half in about 3466 samples.
TEST(Compressor, PeakDecaysToHalfIn3466Samples) {
    CompressorFixture f({1, 1, 0, 0, 64, 0, 0, 0, 64});
    std::vector<float> in(2 * 3467, 0.0f);
    in[0] = 1.0f;
    f.run(in);
    EXPECT_NEAR(f.unit->peakLeft, 0.5f, 1e-4f);
    EXPECT_EQ(f.unit->peakRight, 0.0f);
}

TEST(Compressor, LookaheadIsHeldWithinTheLine) {
    CompressorFixture f({1, 0, 0, 128, 64, 0, 0, 0, 64});
    EXPECT_EQ(f.unit->lookahead, 5645);
    // Global parameters reach 255 ms, more than the line holds: the look-ahead
    // stops at the line's last position, a delay of 5700 samples.
    f.set({1, 0, 0, 255, 64, 0, 0, 0, 64});
    EXPECT_EQ(f.unit->lookahead, kCompressorLinePairs - 1);
    std::vector<float> in(2 * 6000, 0.0f);
    in[0] = in[1] = 0.01f;
    const std::vector<float> out = f.run(in);
    EXPECT_EQ(out[2 * 5700 - 2], 0.0f);
    EXPECT_NEAR(out[2 * 5700], 0.01f, 1e-7f);
}

bool anyNaN(const std::vector<float>& v) {
    for (float x : v) if (std::isnan(x)) return true;
    return false;
}

// Huge, infinite and sign-alternating input must not poison a detector or a
// gain: no NaN comes out, and once the line has passed the input on, quiet
// input comes out finite again.
TEST(Compressor, AdversarialInputGivesNoNaN) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float detector : {1.0f, 2.0f}) {
        for (float stereo : {0.0f, 1.0f}) {
            for (float ratio : {0.0f, 128.0f}) {
                SCOPED_TRACE(testing::Message() << detector << " " << stereo << " " << ratio);
                CompressorFixture f({detector, stereo, 1, 0, 0, ratio, 0, 0, 128});
                std::vector<float> loud(2 * 9000);
                for (size_t i = 0; i < loud.size(); ++i)
                    loud[i] = (i % 3 == 0) ? 3e38f : (i % 3 == 1 ? -inf : 1e20f);
                EXPECT_FALSE(anyNaN(f.run(loud)));
                std::vector<float> withNaN(2 * 16, nan);
                f.run(withNaN);  // NaN in may come out once, delayed
                const std::vector<float> after = f.run(ramp(20000));
                EXPECT_FALSE(anyNaN(std::vector<float>(after.begin() + 64, after.end())));
                EXPECT_TRUE(std::isfinite(f.unit->gainLeft) && std::isfinite(f.unit->gainRight));
            }
        }
    }
}

// A running RMS sum that rounding left below zero reads as silence.
TEST(Compressor, NegativeRmsSumReadsAsZero) {
    for (float stereo : {0.0f, 1.0f}) {
        CompressorFixture f({2, stereo, 0, 0, 64, 128, 0, 0, 64});
        f.unit->sumLeft = -1e-6f;
        f.unit->sumRight = -1e-6f;
        const std::vector<float> out = f.run(constant(256, 0.0f, 0.0f));
        EXPECT_FALSE(anyNaN(out));
        EXPECT_EQ(f.unit->gainLeft, 1.0f);
        EXPECT_EQ(f.unit->gainRight, 1.0f);
    }
}

// The compressor one frame at a time, as plainly as it reads: the reference
// for the block and side-by-side forms, which must give the same bits.
void referenceRender(Compressor& c, float* x, int n) {
    if (c.mode & Compressor::Bypass) return;
    auto magnitude = [](float v) { return std::min(std::fabs(v), 1.0e30f); };
    auto square = [](float v) { return std::min(v * v, 1.0e34f); };
    auto rms = [](float sum) { return std::sqrt(sum > 0.0f ? sum : 0.0f) * 0.011048543f; };
    auto target = [&](float v) {
        return std::bit_cast<uint32_t>(v) < 0x3F800000u ? 1.0f : 1.0f / (1.0f + (v - 1.0f) * c.ratio);
    };
    for (int i = 0; i < n; ++i) {
        float& l = x[2 * i];
        float& r = x[2 * i + 1];
        float vl = 0.0f, vr = 0.0f;
        float* pair = c.ring + 2 * c.ringPos;
        switch (c.mode & 3) {
        case Compressor::PeakLinked:
            c.peakLeft = std::max(c.peakLeft * 0.9998f, magnitude((l + r) * 0.5f));
            vl = vr = c.peakLeft * c.invThreshold;
            break;
        case Compressor::RmsLinked: {
            c.sumLeft -= c.ring[c.ringPos];
            const float q = square((l + r) * 0.5f);
            c.sumLeft += q;
            c.ring[c.ringPos] = q;
            vl = vr = rms(c.sumLeft) * c.invThreshold;
            c.ringPos = (c.ringPos + 1) & (kCompressorRingPairs - 1);
            break;
        }
        case Compressor::PeakPerSide:
            c.peakLeft = std::max(c.peakLeft * 0.9998f, magnitude(l));
            c.peakRight = std::max(c.peakRight * 0.9998f, magnitude(r));
            vl = c.peakLeft * c.invThreshold;
            vr = c.peakRight * c.invThreshold;
            break;
        default:
            c.sumLeft = (c.sumLeft - pair[0]) + square(l);
            c.sumRight = (c.sumRight - pair[1]) + square(r);
            pair[0] = square(l);
            pair[1] = square(r);
            vl = rms(c.sumLeft) * c.invThreshold;
            vr = rms(c.sumRight) * c.invThreshold;
            c.ringPos = (c.ringPos + 1) & (kCompressorRingPairs - 1);
            break;
        }
        float* slot = c.line + 2 * c.linePos;
        const float dl = slot[0] * c.outGain, dr = slot[1] * c.outGain;
        slot[0] = l * c.invThreshold;
        slot[1] = r * c.invThreshold;
        c.linePos = c.linePos + 1 > c.lookahead ? 0 : c.linePos + 1;
        const float tl = target(vl), tr = target(vr);
        c.gainLeft = c.gainLeft + (tl - c.gainLeft) * (tl < c.gainLeft ? c.attack : c.release);
        c.gainRight = c.gainRight + (tr - c.gainRight) * (tr < c.gainRight ? c.attack : c.release);
        l = dl * c.gainLeft;
        r = dr * c.gainRight;
    }
}

// Up to nine units at once, in every detector mode and bypass, with
// look-aheads of none to several frames (one shortened below its position
// midway), frame lengths that are no multiple of four or longer than 128, and
// past the end of the RMS ring: each unit gives what it gives alone, to the
// bit, signed zeros included, with either build of the kernels.
using CompressorKernels = KernelChoice;
TEST_P(CompressorKernels, SideBySideMatchesTheOneFrameForm) {
    const Params settings[] = {
        {1, 0, 0, 0, 40, 128, 0, 30, 64},  {2, 0, 1, 1, 50, 90, 20, 40, 70},  {1, 1, 0, 3, 30, 64, 10, 60, 60},
        {2, 1, 0, 0.5f, 20, 128, 5, 5, 64}, {0, 0, 0, 2, 30, 128, 0, 0, 64},    {2, 0, 1, 0.1f, 10, 30, 90, 10, 90},
        {2, 0, 0, 2, 45, 100, 40, 80, 64},  {2, 0, 1, 0, 25, 128, 0, 128, 64},  {2, 1, 1, 1.3f, 35, 70, 30, 20, 50},
    };
    constexpr int kUnits = 9;
    for (int count = 1; count <= kUnits; ++count) {
        SCOPED_TRACE(count);
        std::vector<std::unique_ptr<Compressor>> units, references;
        for (int u = 0; u < count; ++u) {
            units.push_back(std::make_unique<Compressor>());
            units.back()->init();
            units.back()->setParams(settings[u].data(), RateConstants{});
            references.push_back(std::make_unique<Compressor>(*units.back()));
        }
        constexpr int kLongest = 300;
        std::vector<std::vector<float>> scratch(size_t(count), std::vector<float>(2 * kLongest));
        int at = 0;
        for (int frame = 0; frame < 60; ++frame) {
            const int n = frame % 3 == 0 ? 37 : frame % 3 == 1 ? kLongest : kFrame;
            if (frame == 6) {
                Params shorter = settings[count - 1];
                shorter[3] = 0.05f;
                units[size_t(count - 1)]->setParams(shorter.data(), RateConstants{});
                references[size_t(count - 1)]->setParams(shorter.data(), RateConstants{});
            }
            std::vector<std::vector<float>> signal(static_cast<size_t>(count)), expected(static_cast<size_t>(count));
            std::vector<Compressor*> pointers;
            std::vector<float*> buffers, scratchOf;
            for (int u = 0; u < count; ++u) {
                std::vector<float>& x = signal[size_t(u)];
                for (int i = 0; i < 2 * n; ++i) {
                    const int k = at + i + 7 * u;
                    x.push_back(k % 11 == 0 ? -0.0f : std::sin(0.01f * float(k)) * float(1 + (k / 300) % 5) * 0.3f);
                }
                expected[size_t(u)] = x;
                referenceRender(*references[size_t(u)], expected[size_t(u)].data(), n);
                pointers.push_back(units[size_t(u)].get());
                buffers.push_back(x.data());
                scratchOf.push_back(scratch[size_t(u)].data());
            }
            Compressor::renderSideBySide(pointers.data(), buffers.data(), scratchOf.data(), count, n);
            for (int u = 0; u < count; ++u)
                for (int i = 0; i < 2 * n; ++i)
                    ASSERT_EQ(std::bit_cast<uint32_t>(signal[size_t(u)][size_t(i)]),
                              std::bit_cast<uint32_t>(expected[size_t(u)][size_t(i)]))
                        << "unit " << u << " frame " << frame << " sample " << i;
            at += 2 * n;
        }
        for (int u = 0; u < count; ++u) {
            EXPECT_EQ(units[size_t(u)]->gainLeft, references[size_t(u)]->gainLeft);
            EXPECT_EQ(units[size_t(u)]->gainRight, references[size_t(u)]->gainRight);
            EXPECT_EQ(units[size_t(u)]->linePos, references[size_t(u)]->linePos);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Compressor, CompressorKernels, testing::Bool(), kernelChoiceName);

}  // namespace
