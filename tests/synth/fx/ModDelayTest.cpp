#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "synth/fx/MasterCut.h"
#include "synth/fx/ModDelay.h"
#include "tests/support/KernelChoice.h"

namespace {

// A delay with its own lines of mask + 1 samples.
struct DelayFixture {
    std::vector<float> left, right;
    ModDelay unit;
    explicit DelayFixture(int length) : left(size_t(length)), right(size_t(length)) {
        unit.attach(left.data(), right.data(), length - 1);
        unit.init();
    }
    void set(std::array<float, kModDelayParamCount> p) { unit.setParams(p.data(), RateConstants{}); }
};

constexpr float kOff = 64.0f;

TEST(ModDelay, ParameterConversions) {
    DelayFixture chorus(2048);
    chorus.set({128, 0, 128, 1, 0, 128, 96});
    EXPECT_EQ(chorus.unit.wet, 1.0f);
    EXPECT_EQ(chorus.unit.dry, 0.0f);
    EXPECT_EQ(chorus.unit.feedback, -1.0f);
    EXPECT_EQ(chorus.unit.baseLeft, 1024);
    EXPECT_EQ(chorus.unit.baseRight, 8);
    EXPECT_EQ(chorus.unit.increment, 1928u);  // about 0.0198 Hz
    EXPECT_EQ(chorus.unit.depth, 1023);
    EXPECT_EQ(chorus.unit.rightPhaseOffset, 0x40000000u);  // a quarter cycle ahead

    chorus.set({0, 96, 0, 0, 128, 0, 0});
    EXPECT_EQ(chorus.unit.wet, -1.0f);
    EXPECT_EQ(chorus.unit.feedback, 0.5f);
    EXPECT_EQ(chorus.unit.increment, 1973916u);  // about 20.27 Hz
    EXPECT_EQ(chorus.unit.rightPhaseOffset, 0x80000000u);
    chorus.set({kOff, 64, 0, 0, 0, 0, 128});
    EXPECT_EQ(chorus.unit.rightPhaseOffset, 0x80000000u);

    // The base-delay step follows the line length: 248 samples for 32768.
    DelayFixture global(32768);
    global.set({100, 80, 62, 66, 0, 0, 64});
    EXPECT_EQ(global.unit.baseLeft, 15376);
    EXPECT_EQ(global.unit.baseRight, 16368);
    EXPECT_EQ(global.unit.wet, 0.5625f);
    EXPECT_EQ(global.unit.feedback, 0.25f);
    EXPECT_EQ(global.unit.rightPhaseOffset, 0u);
}

// The song's delay settings with the LFO stopped: the left side sounds
// baseLeft - 1 samples late, the right side baseRight samples late.
TEST(ModDelay, GlobalDelayRepeatsAfterItsBaseDelays) {
    DelayFixture global(32768);
    global.set({100, 80, 62, 66, 0, 0, 64});
    constexpr int kFrame = 128;
    constexpr int kFrames = 130;  // 16640 samples
    std::vector<float> out(2 * kFrame * kFrames, 0.0f);
    std::vector<float> bus(kFrame, 0.0f);
    for (int f = 0; f < kFrames; ++f) {
        bus[0] = f == 0 ? 1.0f : 0.0f;
        global.unit.renderSend(bus.data(), out.data() + 2 * kFrame * f, kFrame);
    }
    auto firstNonZero = [&](int side) {
        for (int i = 0; i < kFrame * kFrames; ++i)
            if (out[2 * size_t(i) + size_t(side)] != 0.0f) return i;
        return -1;
    };
    EXPECT_EQ(firstNonZero(0), 15375);
    EXPECT_EQ(firstNonZero(1), 16368);
    EXPECT_EQ(out[2 * 15375], 0.5625f);
    EXPECT_EQ(out[2 * 16368 + 1], 0.5625f);
}

// Read taps with the line holding a ramp (line[k] = k): the right side gives
// W - D - f and the left side W - D + 1 - f, D and f from the triangle LFO.
TEST(ModDelay, TriangleLfoSetsDelayAndFraction) {
    struct Case {
        const char* name;
        uint32_t phase;
        uint32_t rightOffset;
        int32_t depth;
        float delayLeft;   // whole delay + fraction, left LFO phase
        float delayRight;
    };
    const Case cases[] = {
        {"stopped", 0, 0, 0, 0.0f, 0.0f},
        {"quarter cycle is the top of the rise's first half", 0x40000000u, 0, 1, 0.5f, 0.5f},
        {"right side a quarter ahead", 0, 0x40000000u, 4, 0.0f, 2.0f},
        // Top bit set: t = ~(2 phi), so the triangle falls from its peak.
        {"half cycle is the peak", 0x80000000u, 0, 8, 8.0f - 0x1p-23f, 8.0f - 0x1p-23f},
        {"three quarters falls back to half", 0xC0000000u, 0, 8, 4.0f - 0x1p-23f, 4.0f - 0x1p-23f},
    };
    constexpr int kBase = 10;
    constexpr int kWrite = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DelayFixture d(2048);
        for (int k = 0; k < 2048; ++k) d.left[size_t(k)] = d.right[size_t(k)] = float(k);
        d.unit.sounding = 1;  // the lines were filled behind the unit's back
        d.set({128, 64, kBase / 8.0f, kBase / 8.0f, 0, 0, 64});
        d.unit.depth = c.depth;
        d.unit.phase = c.phase;
        d.unit.rightPhaseOffset = c.rightOffset;
        d.unit.writePos = kWrite;
        float buffer[2] = {0.0f, 0.0f};
        d.unit.renderInsert(buffer, 1);
        EXPECT_FLOAT_EQ(buffer[0], float(kWrite - kBase + 1) - c.delayLeft);
        EXPECT_FLOAT_EQ(buffer[1], float(kWrite - kBase) - c.delayRight);
    }
}

// Full feedback keeps an echo circulating at its level; the mix sets the dry
// part (p0 = 128: none, pure vibrato).
TEST(ModDelay, FullFeedbackDoesNotDecay) {
    DelayFixture d(2048);
    d.set({128, 128, 0, 1, 0, 0, 64});  // right delay 8 samples
    std::vector<float> buffer(2 * 128, 0.0f);
    buffer[1] = 1.0f;
    for (int f = 0; f < 20; ++f) {
        d.unit.renderInsert(buffer.data(), 128);
        for (int i = 0; i < 128; ++i) {
            const int t = f * 128 + i;
            EXPECT_EQ(buffer[2 * size_t(i) + 1], (t > 0 && t % 8 == 0) ? 1.0f : 0.0f) << t;
        }
        std::fill(buffer.begin(), buffer.end(), 0.0f);
    }
}

TEST(ModDelay, MixOf64FreezesTheUnit) {
    DelayFixture d(2048);
    d.set({100, 100, 4, 4, 90, 50, 80});
    std::vector<float> buffer(2 * 128);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = float(i % 7) - 3.0f;
    d.unit.renderInsert(buffer.data(), 128);
    const std::vector<float> left = d.left, right = d.right;
    const ModDelay before = d.unit;

    d.set({kOff, 100, 4, 4, 90, 50, 80});
    const std::vector<float> input = buffer;
    d.unit.renderInsert(buffer.data(), 128);
    EXPECT_EQ(buffer, input);
    std::vector<float> mix(2 * 128, 0.5f);
    d.unit.renderSend(buffer.data(), mix.data(), 128);
    EXPECT_EQ(mix, std::vector<float>(2 * 128, 0.5f));
    EXPECT_EQ(d.unit.phase, before.phase);
    EXPECT_EQ(d.unit.writePos, before.writePos);
    EXPECT_EQ(d.left, left);
    EXPECT_EQ(d.right, right);
}

// Silence after sound: once a whole line length of +0 has been written the
// unit rests, and a frame of silence then only moves the phase and the write
// position. Beside it, a copy marked sounding runs every step on the same
// silence; outputs (into a mix holding -0 and other values) and states must
// be the same to the bit, and so after the sound resumes.
TEST(ModDelay, AtRestSilenceGivesWhatTheStepsWould) {
    auto bits = [](const std::vector<float>& v) {
        std::vector<uint32_t> b(v.size());
        for (size_t i = 0; i < v.size(); ++i) b[i] = std::bit_cast<uint32_t>(v[i]);
        return b;
    };
    for (bool send : {false, true}) {
        SCOPED_TRACE(send ? "send" : "insert");
        DelayFixture d(2048), ref(2048);
        // Negative wet and feedback, so that -0 products meet the lines and the output.
        d.set({20, 40, 30, 31, 90, 60, 80});
        std::vector<float> frame(2 * 128), mix(2 * 128);
        auto render = [&](DelayFixture& f, int n) {
            if (send) f.unit.renderSend(frame.data(), mix.data(), n);
            else f.unit.renderInsert(frame.data(), n);
        };
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = std::sin(0.1f * float(i));
        render(d, 128);
        int frames = 0;
        for (; d.unit.sounding != 0 && frames < 1000; ++frames) {
            std::fill(frame.begin(), frame.end(), 0.0f);
            render(d, 128);
        }
        ASSERT_EQ(d.unit.sounding, 0) << "still sounding after " << frames << " frames of silence";
        EXPECT_GE(frames, 2048 / 128);
        ref.left = d.left;
        ref.right = d.right;
        ref.unit = d.unit;
        ref.unit.attach(ref.left.data(), ref.right.data(), 2047);
        ref.set({20, 40, 30, 31, 90, 60, 80});
        for (int n : {128, 100, 77, 128}) {
            const float sentinel[4] = {-0.0f, 0.0f, 0.25f, -1.0f};
            std::vector<float> outRest, outSteps;
            for (DelayFixture* f : {&d, &ref}) {
                std::fill(frame.begin(), frame.end(), 0.0f);
                for (size_t i = 0; i < mix.size(); ++i) mix[i] = sentinel[i % 4];
                if (f == &ref) f->unit.sounding = 1;
                render(*f, n);
                (f == &d ? outRest : outSteps) = send ? mix : frame;
            }
            EXPECT_EQ(bits(outRest), bits(outSteps)) << n;
            EXPECT_EQ(d.unit.phase, ref.unit.phase);
            EXPECT_EQ(d.unit.writePos, ref.unit.writePos);
            EXPECT_EQ(bits(d.left), bits(ref.left));
            EXPECT_EQ(bits(d.right), bits(ref.right));
        }
        EXPECT_EQ(d.unit.sounding, 0);
        // Sound again: both go on the same.
        for (DelayFixture* f : {&d, &ref}) {
            for (size_t i = 0; i < frame.size(); ++i) frame[i] = std::cos(0.07f * float(i));
            std::fill(mix.begin(), mix.end(), 0.0f);
            render(*f, 128);
        }
        EXPECT_EQ(bits(d.left), bits(ref.left));
        EXPECT_EQ(bits(d.right), bits(ref.right));
        EXPECT_EQ(d.unit.writePos, ref.unit.writePos);
    }
}

// Four or eight samples at a time where the taps allow: the same bits as the
// one-sample steps (which frames of three always take), for base delays
// around the shortest that allows either, the full sweep, the line's far end,
// feedback and mix of either sign, both uses, with either build of the
// kernels.
using ModDelayKernels = KernelChoice;
TEST_P(ModDelayKernels, BlocksGiveWhatTheStepsWould) {
    auto bits = [](const std::vector<float>& v) {
        std::vector<uint32_t> b(v.size());
        for (size_t i = 0; i < v.size(); ++i) b[i] = std::bit_cast<uint32_t>(v[i]);
        return b;
    };
    struct Case { int length; std::array<float, kModDelayParamCount> p; };
    const Case cases[] = {
        {2048, {100, 90, 0.625f, 0.75f, 60, 0, 64}},  // bases 5 and 6, LFO stopped
        {2048, {20, 30, 0.5f, 1, 90, 128, 80}},       // bases 4 and 8, full sweep
        {2048, {100, 90, 1.125f, 1.25f, 60, 0, 64}},  // bases 9 and 10, LFO stopped
        {2048, {20, 30, 1.125f, 1, 90, 128, 80}},     // bases 9 and 8, full sweep
        {2048, {70, 30, 1.25f, 1.125f, 90, 128, 30}},  // bases 10 and 9, full sweep
        {2048, {110, 100, 30, 31, 128, 60, 20}},
        {2048, {120, 64, 127, 128, 100, 128, 64}},    // reaching the line's far end
        {32768, {100, 80, 62, 66, 40, 12, 64}},
        {32768, {90, 20, 128, 0.1f, 70, 128, 100}},
        {32768, {100, 90, 132.14f, 40, 0, 0, 64}},    // beyond the line: 32771 reads 3 back
    };
    constexpr int kLength = 2000;
    for (const Case& c : cases) {
        for (bool send : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.p[2] << " " << c.p[3] << (send ? " send" : " insert"));
            DelayFixture blocks(c.length), steps(c.length);
            blocks.set(c.p);
            steps.set(c.p);
            std::vector<float> signal(2 * kLength);
            for (size_t i = 0; i < signal.size(); ++i)
                signal[i] = i % 13 == 0 ? -0.0f : std::sin(0.05f * float(i)) * (i % 2 == 0 ? 1.0f : -0.5f);
            std::vector<float> outBlocks, outSteps;
            for (DelayFixture* f : {&blocks, &steps}) {
                std::vector<float> x = signal, mix(2 * kLength, -0.0f);
                const int frame = f == &blocks ? 128 : 3;
                for (int at = 0; at < kLength; at += frame) {
                    const int n = std::min(f == &blocks && at % 5 == 0 ? 37 : frame, kLength - at);
                    if (send) f->unit.renderSend(x.data() + at, mix.data() + 2 * at, n);  // a mono bus
                    else f->unit.renderInsert(x.data() + 2 * at, n);
                    if (f == &blocks && n == 37) at += 37 - frame;
                }
                (f == &blocks ? outBlocks : outSteps) = send ? mix : x;
            }
            EXPECT_EQ(bits(outBlocks), bits(outSteps));
            EXPECT_EQ(bits(blocks.left), bits(steps.left));
            EXPECT_EQ(bits(blocks.right), bits(steps.right));
            EXPECT_EQ(blocks.unit.phase, steps.unit.phase);
        }
    }
}

// The send with the master cut on each frame as it is made: the same bits as
// the send over the whole frame and then the cut, with the delay sweeping in
// blocks and coming to rest in silence, taking single steps (a base too
// short for blocks), switched off; the high cut on and off; with either
// build of the kernels.
TEST_P(ModDelayKernels, SendThroughTheCutGivesTheSendThenTheCut) {
    auto bits = [](const float* v, size_t n) {
        std::vector<uint32_t> b(n);
        for (size_t i = 0; i < n; ++i) b[i] = std::bit_cast<uint32_t>(v[i]);
        return b;
    };
    const std::array<float, kModDelayParamCount> delays[] = {
        {100, kOff, 62, 66, 40, 12, 64}, {20, 90, 0.01f, 0.02f, 0, 0, 64}, {kOff, 80, 62, 66, 40, 12, 64}};
    const float cuts[][2] = {{0, 121}, {127, 127}, {40, 0}};
    constexpr int kFrames = 420;  // enough silence for the line to rest
    for (const auto& p : delays) {
        for (const auto& c : cuts) {
            SCOPED_TRACE(testing::Message() << p[0] << " " << p[2] << " cut " << c[0] << " " << c[1]);
            DelayFixture fused(32768), apart(32768);
            fused.set(p);
            apart.set(p);
            MasterCut fusedCut, apartCut;
            fusedCut.setParams(c[0], c[1], RateConstants{});
            apartCut.setParams(c[0], c[1], RateConstants{});
            int at = 0;
            for (int frame = 0; frame < kFrames; ++frame) {
                const int n = frame % 4 == 1 ? 37 : 128;
                std::vector<float> bus(size_t(n), 0.0f), mix(2 * size_t(n));
                for (int i = 0; i < n; ++i)
                    if (frame < 40) bus[size_t(i)] = (at + i) % 9 == 0 ? -0.0f : std::sin(0.03f * float(at + i));
                for (size_t i = 0; i < mix.size(); ++i)
                    mix[i] = frame < 60 ? std::cos(0.02f * float(at) + float(i)) : (i % 3 == 0 ? -0.0f : 0.0f);
                std::vector<float> expected = mix;
                fused.unit.renderSend(bus.data(), mix.data(), n, fusedCut);
                apart.unit.renderSend(bus.data(), expected.data(), n);
                apartCut.render(expected.data(), n);
                ASSERT_EQ(bits(mix.data(), mix.size()), bits(expected.data(), expected.size())) << "frame " << frame;
                at += n;
            }
            if (p[0] != kOff && p[1] == kOff) {
                EXPECT_EQ(fused.unit.sounding, 0);  // no feedback: silent once a line length has passed
            }
            EXPECT_EQ(bits(fusedCut.lowState, 2), bits(apartCut.lowState, 2));
            EXPECT_EQ(bits(fusedCut.highState, 2), bits(apartCut.highState, 2));
            EXPECT_EQ(fused.unit.writePos, apart.unit.writePos);
            EXPECT_EQ(fused.unit.phase, apart.unit.phase);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ModDelay, ModDelayKernels, testing::Bool(), kernelChoiceName);

}  // namespace
