#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "synth/SynthEngine.h"
#include "synth/fx/Channel.h"

namespace {

constexpr int kFrame = 128;
using ChannelParams = std::array<float, kChannelParamCount>;

// Level 128, no sends, shaper off, chorus off, compressor bypassed, bass off.
ChannelParams dryParams() {
    ChannelParams p{};
    p[0] = 128;
    p[9] = 64;
    p[10] = 64;
    p[15] = 64;
    return p;
}

struct ChannelFixture {
    std::unique_ptr<Channel> channel = std::make_unique<Channel>();
    std::vector<float> left = std::vector<float>(kChorusLineLength, 0.0f);
    std::vector<float> right = std::vector<float>(kChorusLineLength, 0.0f);
    std::vector<float> master = std::vector<float>(2 * kFrame, 0.25f);  // sentinel: the strip adds
    std::vector<float> reverb = std::vector<float>(kFrame, 0.5f);
    std::vector<float> delay = std::vector<float>(kFrame, -0.5f);
    float scratch[2 * kFrame] = {};
    explicit ChannelFixture(const ChannelParams& p) {
        *channel = Channel{};
        channel->chorus.attach(left.data(), right.data(), kChorusLineLength - 1);
        channel->init();
        channel->setParams(p.data(), RateConstants{});
    }
    void render(std::vector<float>& buffer) {
        channel->render(buffer.data(), kFrame, MixBuses{master.data(), reverb.data(), delay.data(), scratch});
    }
};

TEST(Channel, LevelAndPostFaderSendsFromBothSides) {
    struct Case { float level, reverbSend, delaySend; float gain, toReverb, toDelay; };
    const Case cases[] = {
        {128, 64, 32, 0.6f, 0.6f * 0.3f, 0.6f * 0.15f},
        {64, 128, 0, 0.3f, 0.3f * 0.6f, 0.0f},
        {0, 128, 128, 0.0f, 0.0f, 0.0f},  // the sends follow the level
    };
    for (const Case& c : cases) {
        ChannelParams p = dryParams();
        p[0] = c.level;
        p[1] = c.reverbSend;
        p[2] = c.delaySend;
        ChannelFixture f(p);
        std::vector<float> buffer(2 * kFrame);
        for (int i = 0; i < kFrame; ++i) buffer[2 * size_t(i)] = buffer[2 * size_t(i) + 1] = 0.01f * float(i % 9);
        const std::vector<float> in = buffer;
        f.render(buffer);
        EXPECT_EQ(buffer, in);  // every stage off
        for (size_t i = 0; i < kFrame; ++i) {
            const float s = in[2 * i];
            ASSERT_NEAR(f.master[2 * i], 0.25f + s * c.gain, 1e-6f);
            ASSERT_NEAR(f.master[2 * i + 1], 0.25f + s * c.gain, 1e-6f);
            ASSERT_NEAR(f.reverb[i], 0.5f + 2 * s * c.toReverb, 1e-6f);
            ASSERT_NEAR(f.delay[i], -0.5f + 2 * s * c.toDelay, 1e-6f);
        }
    }
}

// The mix goes several frames at a time: at every length (whole groups and a
// tail) each side lands on its own side of the master and both sides' sum in
// each bus, added to what the buses held.
TEST(Channel, MixKeepsTheSidesApartAtEveryLength) {
    ChannelParams p = dryParams();
    p[0] = 100;
    p[1] = 90;
    p[2] = 40;
    for (int n = 1; n <= 9; ++n) {
        ChannelFixture f(p);
        const Channel& c = *f.channel;
        std::vector<float> buffer(2 * size_t(n));
        for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = (i % 2 ? -0.3f : 0.7f) * float(i + 1);
        c.mixInto(buffer.data(), n, MixBuses{f.master.data(), f.reverb.data(), f.delay.data(), f.scratch});
        for (size_t i = 0; i < size_t(kFrame); ++i) {
            SCOPED_TRACE(testing::Message() << n << " frames, frame " << i);
            const bool inside = i < size_t(n);
            const float l = inside ? buffer[2 * i] : 0.0f, r = inside ? buffer[2 * i + 1] : 0.0f;
            EXPECT_EQ(f.master[2 * i], inside ? 0.25f + l * c.gain : 0.25f);
            EXPECT_EQ(f.master[2 * i + 1], inside ? 0.25f + r * c.gain : 0.25f);
            EXPECT_EQ(f.reverb[i], inside ? 0.5f + (l + r) * c.reverbSend : 0.5f);
            EXPECT_EQ(f.delay[i], inside ? -0.5f + (l + r) * c.delaySend : -0.5f);
        }
    }
}

// Compressor (one sample of look-ahead delay), then the chorus as a pure
// delay (left 7 samples, right 8), then the sends: a centred impulse reaches
// the buses 8 samples late from the left and 9 from the right.
TEST(Channel, SendsFollowTheCompressorAndInserts) {
    ChannelParams p = dryParams();
    p[1] = 128;       // reverb send 0.36
    p[9] = 128;       // chorus fully wet
    p[11] = p[12] = 1;  // base delays 8 samples
    p[16] = 1;        // per-side peak detector
    p[17] = 1;
    p[20] = 128;      // threshold 8: the impulse stays below it
    p[24] = 64;
    ChannelFixture f(p);
    std::fill(f.reverb.begin(), f.reverb.end(), 0.0f);
    std::vector<float> buffer(2 * kFrame, 0.0f);
    buffer[0] = buffer[1] = 1.0f;
    f.render(buffer);
    const float send = 0.6f * 0.6f;
    for (size_t i = 0; i < kFrame; ++i) {
        const float expected = (i == 8 || i == 9) ? send : 0.0f;
        EXPECT_NEAR(f.reverb[i], expected, 1e-6f) << i;
    }
    EXPECT_NEAR(buffer[2 * 8], 1.0f, 1e-6f);
    EXPECT_NEAR(buffer[2 * 9 + 1], 1.0f, 1e-6f);
}

// A clipping shaper and a half-wet chorus on an impulse of 4: clipped first,
// the chorus halves it; delayed first, both halves of 2 clip to 1.
TEST(Channel, OrderParameterSwapsShaperAndChorus) {
    struct Case { float order; float expected; };
    for (const Case c : {Case{0, 0.5f}, Case{0.5f, 0.5f}, Case{0.6f, 1.0f}, Case{1, 1.0f}}) {
        ChannelParams p = dryParams();
        p[3] = c.order;
        p[5] = 2;     // clip
        p[6] = 32;    // drive 1
        p[7] = 128;   // output level 1
        p[8] = 64;    // no bias
        p[9] = 96;    // dry 0.5, wet 0.5
        p[12] = 1;    // right side 8 samples late
        ChannelFixture f(p);
        std::vector<float> buffer(2 * kFrame, 0.0f);
        buffer[1] = 4.0f;
        f.render(buffer);
        EXPECT_FLOAT_EQ(buffer[1], c.expected) << c.order;
        EXPECT_FLOAT_EQ(buffer[2 * 8 + 1], c.expected) << c.order;
    }
}

// A channel that holds no voice is skipped by the frame: its chorus and
// compressor stand still and resume from where they stopped.
TEST(Channel, IdleChannelStandsStill) {
    static const uint8_t bank[4 + 86] = {4, 0, 0, 0};
    auto engine = std::make_unique<SynthEngine>();
    ASSERT_EQ(engine->init(bank, 44100), EngineResult::Ok);
    ChannelParams p = dryParams();
    p[9] = 100;   // chorus on
    p[13] = 100;  // LFO running
    p[16] = 1;    // compressor on, 1 ms look-ahead (45 line positions)
    p[17] = 1;
    p[19] = 1;
    p[20] = 64;
    for (int c : {3, 5}) engine->channels[c].setParams(p.data(), engine->rates);
    const uint32_t increment = engine->channels[3].chorus.increment;

    engine->voiceChannel[0] = 3;
    engine->renderFrame(kFrame);
    EXPECT_EQ(engine->channels[3].chorus.writePos, 128);
    EXPECT_EQ(engine->channels[3].chorus.phase, 128 * increment);
    EXPECT_EQ(engine->channels[3].compressor.linePos, 128 % 45);

    engine->voiceChannel[0] = -1;
    for (int f = 0; f < 3; ++f) engine->renderFrame(kFrame);
    EXPECT_EQ(engine->channels[3].chorus.writePos, 128);
    EXPECT_EQ(engine->channels[3].chorus.phase, 128 * increment);
    EXPECT_EQ(engine->channels[3].compressor.linePos, 128 % 45);

    engine->voiceChannel[0] = 3;
    engine->renderFrame(kFrame);
    EXPECT_EQ(engine->channels[3].chorus.writePos, 256);
    EXPECT_EQ(engine->channels[3].compressor.linePos, 256 % 45);
    EXPECT_EQ(engine->channels[5].chorus.writePos, 0);  // never held a voice
    EXPECT_EQ(engine->channels[5].chorus.phase, 0u);
}

}  // namespace
