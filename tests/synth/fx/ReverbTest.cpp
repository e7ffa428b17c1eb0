#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "synth/CpuFeatures.h"
#include "synth/fx/Reverb.h"

namespace {

constexpr int kFrame = 128;

struct ReverbFixture {
    std::unique_ptr<Reverb> unit = std::make_unique<Reverb>();
    explicit ReverbFixture(std::array<float, kReverbParamCount> g) {
        unit->init();
        unit->setParams(g.data(), RateConstants{});
    }
    // Renders the bus in frames; returns the stereo output.
    std::vector<float> run(const std::vector<float>& bus) {
        std::vector<float> out(2 * bus.size(), 0.0f);
        for (size_t at = 0; at < bus.size(); at += kFrame) unit->render(bus.data() + at, out.data() + 2 * at, kFrame);
        return out;
    }
    bool cleared() const {
        return std::all_of(std::begin(unit->positions), std::end(unit->positions), [](int32_t p) { return p == 0; }) &&
               std::all_of(std::begin(unit->combState), std::end(unit->combState), [](float s) { return s == 0.0f; }) &&
               std::all_of(std::begin(unit->lines), std::end(unit->lines), [](float s) { return s == 0.0f; }) &&
               unit->lowCutState[0] == 0.0f && unit->lowCutState[1] == 0.0f;
    }
};

int firstNonZero(const std::vector<float>& out, int side) {
    for (size_t i = 0; 2 * i < out.size(); ++i)
        if (out[2 * i + size_t(side)] != 0.0f) return int(i);
    return -1;
}

// The four combs' direct paths cancel (signs +, -, +, -), so the response
// starts with comb 1's first echo through both allpasses.
TEST(Reverb, ImpulseFirstMovesAtCombOne) {
    ReverbFixture r({63, 128, 0, 128});
    std::vector<float> bus(16 * kFrame, 0.0f);
    bus[0] = 1.0f;
    const std::vector<float> out = r.run(bus);
    EXPECT_EQ(firstNonZero(out, 0), 1309);
    EXPECT_EQ(firstNonZero(out, 1), 1327);
    EXPECT_NEAR(out[2 * 1309], 0.958959f, 2e-6f);
    EXPECT_NEAR(out[2 * 1327 + 1], 0.958959f, 2e-6f);
    // Comb 2 takes the input inverted: its first echo comes out negative
    // (comb 3 in its place would give the same start but a positive one).
    const Reverb& u = *r.unit;
    EXPECT_FLOAT_EQ(out[2 * 1635], -(u.combGain[1] * u.allpassGain[0]) * u.allpassGain[1]);
    EXPECT_FLOAT_EQ(out[2 * 1631 + 1], -(u.combGain[1] * u.allpassGain[0]) * u.allpassGain[1]);
}

TEST(Reverb, SongParameters) {
    ReverbFixture r({42, 112, 32, 63});
    EXPECT_EQ(r.unit->damping, 0.875f);
    EXPECT_EQ(r.unit->lowCut, 0.00390625f);
    EXPECT_EQ(r.unit->inputGain, 0.4921875f);
    EXPECT_NEAR(r.unit->combGain[0], std::pow(0.96638459, (64.0 / 43) * (64.0 / 43)), 1e-6);
    ReverbFixture longTail({127, 128, 0, 128});
    EXPECT_NEAR(longTail.unit->combGain[0], 0.991488f, 1e-6f);
}

// Brightness 0 freezes the combs: silent from the start. A low cut of 128
// leaves y - y, zero up to the rounding of h + (y - h).
TEST(Reverb, SettingsThatSilence) {
    struct Case { std::array<float, 4> g; float tolerance; };
    for (const Case& c : {Case{{63, 0, 0, 128}, 0.0f}, Case{{63, 128, 128, 128}, 1e-6f}}) {
        ReverbFixture r(c.g);
        std::vector<float> bus(24 * kFrame);
        for (size_t i = 0; i < bus.size(); ++i) bus[i] = float(int(i * 7919 % 201) - 100) * 0.01f;
        const std::vector<float> out = r.run(bus);
        float peak = 0.0f;
        for (float s : out) peak = std::max(peak, std::fabs(s));
        EXPECT_LE(peak, c.tolerance);
    }
}

// Once the tail decays into the subnormal range the frame's underflow clears
// the whole reverb; until then it rings on.
TEST(Reverb, DecayedTailClearsItself) {
    ReverbFixture r({10, 128, 0, 128});
    std::vector<float> frame(kFrame, 0.0f);
    std::vector<float> out(2 * kFrame);
    frame[0] = 1.0f;
    r.unit->render(frame.data(), out.data(), kFrame);
    frame[0] = 0.0f;
    int frames = 1;
    bool heard = false;
    while (!r.cleared() && frames < 20000) {
        std::fill(out.begin(), out.end(), 0.0f);
        r.unit->render(frame.data(), out.data(), kFrame);
        heard = heard || std::any_of(out.begin(), out.end(), [](float s) { return std::fabs(s) > 1e-3f; });
        ++frames;
    }
    EXPECT_TRUE(heard);
    EXPECT_TRUE(r.cleared()) << "after " << frames << " frames";
    EXPECT_GT(frames, 20);
    // Cleared, it holds exact zeros and keeps its settings.
    std::fill(out.begin(), out.end(), 0.0f);
    r.unit->render(frame.data(), out.data(), kFrame);
    EXPECT_EQ(firstNonZero(out, 0), -1);
    EXPECT_EQ(r.unit->damping, 1.0f);
}

// Silence after sound: once the tail has cleared itself the reverb rests, and
// a frame of silence then only moves the positions. Beside it, a copy marked
// sounding runs every comb and allpass on the same silence; the mix (holding
// -0 and other values) and the whole record must come out the same to the
// bit, and so after the sound resumes.
TEST(Reverb, AtRestSilenceGivesWhatTheNetworksWould) {
    ReverbFixture r({0, 64, 64, 128});  // a short tail that soon underflows
    std::vector<float> bus(kFrame), out(2 * kFrame);
    for (int i = 0; i < kFrame; ++i) bus[size_t(i)] = std::sin(0.2f * float(i));
    r.unit->render(bus.data(), out.data(), kFrame);
    std::fill(bus.begin(), bus.end(), 0.0f);
    int frames = 0;
    for (; r.unit->sounding != 0 && frames < 1000; ++frames) r.unit->render(bus.data(), out.data(), kFrame);
    ASSERT_EQ(r.unit->sounding, 0) << "still sounding after " << frames << " frames of silence";
    ASSERT_TRUE(r.cleared());
    auto steps = std::make_unique<Reverb>(*r.unit);
    auto same = [&] {
        steps->sounding = r.unit->sounding;
        return std::memcmp(static_cast<const void*>(r.unit.get()), static_cast<const void*>(steps.get()),
                           sizeof(Reverb)) == 0;
    };
    const float sentinel[4] = {-0.0f, 0.0f, 0.25f, -1.0f};
    // Frames shorter and longer than the shortest line (74), so that its
    // position wraps more than once.
    for (int n : {128, 100, 77, 30, 128}) {
        std::vector<float> rest(2 * size_t(n)), full(2 * size_t(n));
        for (size_t i = 0; i < rest.size(); ++i) rest[i] = full[i] = sentinel[i % 4];
        r.unit->render(bus.data(), rest.data(), n);
        steps->sounding = 1;
        steps->render(bus.data(), full.data(), n);
        for (size_t i = 0; i < rest.size(); ++i)
            ASSERT_EQ(std::bit_cast<uint32_t>(rest[i]), std::bit_cast<uint32_t>(full[i])) << n << " " << i;
        ASSERT_TRUE(same()) << n;
    }
    EXPECT_EQ(r.unit->sounding, 0);
    bus[3] = 1.0f;
    std::vector<float> a(2 * kFrame, 0.0f), b(2 * kFrame, 0.0f);
    for (int f = 0; f < 3; ++f) {
        r.unit->render(bus.data(), a.data(), kFrame);
        steps->render(bus.data(), b.data(), kFrame);
        if (f == 0) {
            EXPECT_NE(r.unit->sounding, 0);
        }
        bus[3] = 0.0f;
    }
    EXPECT_EQ(a, b);
    EXPECT_TRUE(same());
}

// The AVX2 networks (both sides in one register) against the baseline's:
// the same mix and the same record to the bit, over frame lengths that end
// stretches at every place relative to the lines' wraps, input with -0, and
// a short tail that decays until the underflow clears it.
TEST(Reverb, BothBuildsGiveTheSameBits) {
    if (!cpu::hasAvx2()) GTEST_SKIP() << "the processor has no AVX2";
    const std::array<float, kReverbParamCount> settings[] = {{42, 112, 32, 63}, {0, 64, 64, 128}, {127, 128, 0, 128}};
    for (const auto& g : settings) {
        SCOPED_TRACE(testing::Message() << g[0] << " " << g[1] << " " << g[2] << " " << g[3]);
        ReverbFixture wide(g), baseline(g);
        int at = 0, clears = 0;
        for (int frame = 0; frame < 400; ++frame) {
            const int n = 1 + (frame * 37) % 140;
            std::vector<float> bus(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i)
                bus[size_t(i)] = frame >= 60 ? 0.0f : (at + i) % 7 == 0 ? -0.0f : std::sin(0.013f * float(at + i) * float(1 + frame % 5));
            std::vector<float> mixWide(2 * size_t(n)), mixBaseline(2 * size_t(n));
            for (size_t i = 0; i < mixWide.size(); ++i) mixWide[i] = mixBaseline[i] = i % 3 == 0 ? -0.0f : 0.5f;
            wide.unit->render(bus.data(), mixWide.data(), n);
            cpu::forceBaseline(true);
            baseline.unit->render(bus.data(), mixBaseline.data(), n);
            cpu::forceBaseline(false);
            for (size_t i = 0; i < mixWide.size(); ++i)
                ASSERT_EQ(std::bit_cast<uint32_t>(mixWide[i]), std::bit_cast<uint32_t>(mixBaseline[i])) << frame << " " << i;
            ASSERT_EQ(std::memcmp(static_cast<const void*>(wide.unit.get()), static_cast<const void*>(baseline.unit.get()),
                                  sizeof(Reverb)), 0) << frame;
            clears += frame >= 60 && wide.cleared();
            at += n;
        }
        if (g[0] == 0) {
            EXPECT_GT(clears, 0);  // the short tail underflowed and cleared
        }
    }
}

}  // namespace
