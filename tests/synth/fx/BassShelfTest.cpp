#include <gtest/gtest.h>

#include <cmath>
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
    for (int at = 0; at < kFrames; at += 128) shelf.render(buffer.data() + 2 * at, 128 < kFrames - at ? 128 : kFrames - at);
    double sumIn = 0.0, sumOut = 0.0;
    for (int i = kFrames / 2; i < kFrames; ++i) {
        sumIn += double(in[2 * size_t(i)]) * in[2 * size_t(i)];
        sumOut += double(buffer[2 * size_t(i)]) * buffer[2 * size_t(i)];
    }
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(buffer[2 * size_t(i) + 1], 0.0f);  // right side untouched
    return float(10.0 * std::log10(sumOut / sumIn));
}

TEST(BassShelf, BoostsBelowTheCornerOnly) {
    struct Case { float p; float hz; float db; float tolerance; };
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

}  // namespace
