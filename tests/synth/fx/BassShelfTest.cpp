/*
 * Checks the bass shelf in three ways: its gain at chosen frequencies, what switching it off
 * leaves in place, and whether several stages run together match separate ones. Gain is measured
 * on a sine sent through the shelf in short pieces. The side-by-side test runs twin sets of stages
 * over equal signals, one set through the joint call and one stage by stage, then compares samples
 * and memory.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "synth/fx/BassShelf.h"

namespace {

// RMS of the left side's second half after the shelf, against the input's.
float gainDb(BassShelf& shelf, float hz) {
    constexpr int kFrames = 44100;
    std::vector<float> buffer(2 * kFrames, 0.0f);
    for (int i = 0; i < kFrames; ++i)
        buffer[2 * size_t(i)] = float(0.5 * std::sin(2.0 * 3.141592653589793 * hz * i / 44100.0));
    const std::vector<float> in = buffer;
    // The shelf works in place and carries its memory from call to call, so the pieces run in
    // order: 344 of 128 frames, then the last 68.
    for (int at = 0; at < kFrames; at += 128) shelf.render(buffer.data() + 2 * at, 128 < kFrames - at ? 128 : kFrames - at);
    // Summing starts at frame 22050, once the shelf has settled after the tone's sudden start.
    double sumIn = 0.0, sumOut = 0.0;
    for (int i = kFrames / 2; i < kFrames; ++i) {
        sumIn += double(in[2 * size_t(i)]) * in[2 * size_t(i)];
        sumOut += double(buffer[2 * size_t(i)]) * buffer[2 * size_t(i)];
    }
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(buffer[2 * size_t(i) + 1], 0.0f);  // right side untouched
    // The sums are of squares, hence the factor 10: twice the amplitude gives a ratio of 4, which
    // is 6.02 dB.
    return float(10.0 * std::log10(sumOut / sumIn));
}

TEST(BassShelf, BoostsBelowTheCornerOnly) {
    struct Case { float p; float hz; float db; float tolerance; };
    // A boost of 64 doubles low tones and 128 quadruples them; at 150 Hz half of the 6.02 dB is
    // left.
    const Case cases[] = {
        {64, 30, 6.02f, 0.1f}, {64, 5000, 0.0f, 0.01f}, {128, 20, 12.04f, 0.1f}, {64, 150, 3.01f, 0.05f},
    };
    for (const Case& c : cases) {
        BassShelf shelf;
        shelf.setParams(c.p, RateConstants{});
        const float db = gainDb(shelf, c.hz);
        EXPECT_NEAR(db, c.db, c.tolerance) << c.p << " at " << c.hz << " Hz";
    }
}

TEST(BassShelf, SwitchedOffKeepsCoefficientsAndMemory) {
    BassShelf shelf;
    shelf.setParams(1.5f, RateConstants{});  // nearest 2: on
    EXPECT_EQ(shelf.enabled, 2);
    std::vector<float> buffer(256);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = float(i % 5) * 0.1f;
    shelf.render(buffer.data(), 128);
    // Copied after a render, so that the memory compared below comes from real samples.
    const BassShelf before = shelf;

    shelf.setParams(0.5f, RateConstants{});  // nearest 0 (ties to even): off
    EXPECT_EQ(shelf.enabled, 0);
    const std::vector<float> in = buffer;
    shelf.render(buffer.data(), 128);
    EXPECT_EQ(buffer, in);
    EXPECT_EQ(shelf.b0, before.b0);
    EXPECT_EQ(shelf.a1, before.a1);
    EXPECT_EQ(shelf.y1[0], before.y1[0]);
    EXPECT_EQ(shelf.x1[1], before.x1[1]);
}

// Up to nine stages at once, some switched off, with boosts of their own and
// frame lengths that are no multiple of four: each gives what it gives alone,
// to the bit, signed zeros included, and keeps its own memory.
TEST(BassShelf, SideBySideMatchesEachAlone) {
    const float boosts[] = {64, 0, 128, 30, 0.5f, 90, 1.5f, 100, 20};
    for (int count = 1; count <= 9; ++count) {
        SCOPED_TRACE(count);
        std::vector<BassShelf> together(static_cast<size_t>(count)), alone(static_cast<size_t>(count));
        for (int u = 0; u < count; ++u) {
            together[size_t(u)].setParams(boosts[u], RateConstants{});
            // Copied once the boost is set, so both twins start with equal coefficients and
            // memory.
            alone[size_t(u)] = together[size_t(u)];
        }
        int at = 0;
        for (int frame = 0; frame < 6; ++frame) {
            const int n = frame % 2 == 0 ? 37 : 128;
            std::vector<std::vector<float>> mine(static_cast<size_t>(count)), theirs(static_cast<size_t>(count));
            std::vector<BassShelf*> stages;
            std::vector<float*> buffers;
            for (int u = 0; u < count; ++u) {
                for (int i = 0; i < 2 * n; ++i) {
                    // Shifting by 5 per stage gives the stages different signals, so swapped
                    // buffers would show.
                    const int k = at + i + 5 * u;
                    mine[size_t(u)].push_back(k % 17 == 0 ? -0.0f : std::sin(0.02f * float(k)) * (k % 2 ? 0.7f : -0.3f));
                }
                theirs[size_t(u)] = mine[size_t(u)];
                alone[size_t(u)].render(theirs[size_t(u)].data(), n);
                stages.push_back(&together[size_t(u)]);
                // Taken only after the filling loop, since push_back may move the samples.
                buffers.push_back(mine[size_t(u)].data());
            }
            BassShelf::renderSideBySide(stages.data(), buffers.data(), count, n);
            // Compared as bits because == takes -0.0 and 0.0 as equal.
            for (int u = 0; u < count; ++u)
                for (int i = 0; i < 2 * n; ++i)
                    ASSERT_EQ(std::bit_cast<uint32_t>(mine[size_t(u)][size_t(i)]),
                              std::bit_cast<uint32_t>(theirs[size_t(u)][size_t(i)]))
                        << "stage " << u << " frame " << frame << " sample " << i;
            // Counts floats, two per frame, so the next frame's signal goes on where this one
            // ended.
            at += 2 * n;
        }
        for (int u = 0; u < count; ++u)
            for (int side = 0; side < 2; ++side) {
                EXPECT_EQ(together[size_t(u)].y1[side], alone[size_t(u)].y1[side]);
                EXPECT_EQ(together[size_t(u)].x2[side], alone[size_t(u)].x2[side]);
            }
    }
}

}  // namespace
