// The rate converter streamed as the tool and the plugin use it: lengths,
// pitch and level kept, blocks of any size, and rates it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "resample/RateConverter.h"

namespace {

constexpr double kEngineRate = 44100.0;

// Left a sine of `hz`, right the same at half the level.
std::vector<float> sineFrames(size_t frames, double hz, double rate) {
    std::vector<float> s(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        const float x = float(0.5 * std::sin(2.0 * std::numbers::pi * hz * double(i) / rate));
        s[2 * i] = x;
        s[2 * i + 1] = 0.5f * x;
    }
    return s;
}

// Streams `input` through in blocks of `block` frames into an output that
// takes at most `room` frames a call, then flushes.
std::vector<float> convert(RateConverter& rc, const std::vector<float>& input, size_t block, size_t room) {
    std::vector<float> out;
    std::vector<float> piece(2 * room);
    const size_t frames = input.size() / 2;
    for (size_t at = 0; at < frames;) {
        const size_t n = std::min(block, frames - at);
        const RateConverter::Counts done = rc.process(input.data() + 2 * at, n, piece.data(), room);
        out.insert(out.end(), piece.begin(), piece.begin() + 2 * std::ptrdiff_t(done.output));
        at += done.input;
    }
    while (const size_t n = rc.flush(piece.data(), room))
        out.insert(out.end(), piece.begin(), piece.begin() + 2 * std::ptrdiff_t(n));
    return out;
}

// The largest difference, over the middle half, from the same sines made at
// the converted rate: wrong pitch, level or a delay all show.
double errorAgainstSine(const std::vector<float>& s, double hz, double rate) {
    const std::vector<float> ideal = sineFrames(s.size() / 2, hz, rate);
    double worst = 0.0;
    for (size_t i = s.size() / 4; i < 3 * s.size() / 4; ++i) worst = std::max(worst, double(std::fabs(s[i] - ideal[i])));
    return worst;
}

TEST(RateConverter, KeepsLengthPitchLevelAndTimingAtEachRate) {
    const std::vector<float> input = sineFrames(44100, 1000.0, kEngineRate);
    for (double rate : {8000.0, 22050.0, 48000.0, 96000.0, 192000.0}) {
        RateConverter rc(kEngineRate, rate, 2);
        // Small output room: the input left untaken must be given again.
        const std::vector<float> out = convert(rc, input, 920, 300);
        EXPECT_EQ(out.size() / 2, size_t(std::ceil(44100.0 * rate / kEngineRate))) << rate;
        EXPECT_LT(errorAgainstSine(out, 1000.0, rate), 1e-4) << rate;
    }
}

TEST(RateConverter, BlockSizesDoNotChangeTheBits) {
    const std::vector<float> input = sineFrames(20000, 440.0, kEngineRate);
    RateConverter a(kEngineRate, 48000.0, 2), b(kEngineRate, 48000.0, 2);
    const std::vector<float> whole = convert(a, input, 20000, 40000);
    EXPECT_EQ(convert(b, input, 7, 64), whole);
}

TEST(RateConverter, ReportsItsLatencyInOutputFrames) {
    RateConverter rc(kEngineRate, 48000.0, 2);
    const std::vector<float> input = sineFrames(4410, 440.0, kEngineRate);
    std::vector<float> out(2 * 8192);
    rc.process(input.data(), 4410, out.data(), 8192);
    EXPECT_GT(rc.latencyFrames(), 0.0);
    EXPECT_LT(rc.latencyFrames(), 4800.0);
}

TEST(RateConverter, RefusesRatesAndChannelsItCannotUse) {
    EXPECT_THROW(RateConverter(0.0, 48000.0, 2), std::runtime_error);
    EXPECT_THROW(RateConverter(kEngineRate, -1.0, 2), std::runtime_error);
    EXPECT_THROW(RateConverter(kEngineRate, std::nan(""), 2), std::runtime_error);
    EXPECT_THROW(RateConverter(kEngineRate, 48000.0, 0), std::runtime_error);
}

}  // namespace
