// The feeder's pass arithmetic, conversion and position, driven pass by pass
// on a back end whose play cursor the test moves.
#include "audio/AudioStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/audio/ManualBackend.h"

namespace {

// Numbers its samples 1, 2, 3, ... (in 16-bit steps at full gain, counting on
// from call to call), so that the ring shows which sample landed where.
// Counts wrap at 1000 to stay inside the output's range.
struct CountingSource {
    std::vector<uint32_t> calls;
    uint32_t next = 0;

    static int fill(void* context, float* out, uint32_t count) {
        auto& self = *static_cast<CountingSource*>(context);
        self.calls.push_back(count);
        for (uint32_t i = 0; i < 2 * count; ++i) out[i] = float(self.next++ % 1000 + 1) / 32768.0f;
        return 0;
    }
    // The 16-bit value that sample n (counted from 0) becomes.
    static int16_t expected(uint32_t n) { return int16_t(n % 1000 + 1); }
};

class AudioStreamPass : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(stream.open(&CountingSource::fill, &source)); }

    ManualBackend backend;
    AudioStream stream{backend, FeederMode::manual};
    CountingSource source;
};

TEST_F(AudioStreamPass, OpenSilencesTheWholeRing) {
    ASSERT_EQ(backend.ring.size(), kRingBytes);
    EXPECT_EQ(std::count(backend.ring.begin(), backend.ring.end(), 0), int(kRingBytes));
}

TEST_F(AudioStreamPass, RendersExactlyTheWholeGranulesPlayed) {
    struct Step {
        uint32_t cursor;
        PassResult result;
        uint32_t frames;  // 0: the source is not called
        uint32_t writePos;
    };
    // One pass after another, from write position 0.
    const Step steps[] = {
        {0, PassResult::idle, 0, 0},
        {31, PassResult::idle, 0, 0},  // less than 32 bytes on
        {32, PassResult::rendered, 8, 32},
        {95, PassResult::rendered, 8, 64},  // the cursor is rounded down to 64
        {95, PassResult::idle, 0, 64},
        {3764, PassResult::rendered, 920, 3744},
        {65535, PassResult::rendered, 15440, 65504},
        {96, PassResult::rendered, 32, 96},  // wrapped: 32 bytes at the end, 96 at the start
    };
    size_t calls = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.cursor);
        backend.cursor = s.cursor;
        EXPECT_EQ(stream.feedPass(), s.result);
        if (s.frames > 0) {
            ASSERT_EQ(source.calls.size(), ++calls);
            EXPECT_EQ(source.calls.back(), s.frames);
        }
        EXPECT_EQ(source.calls.size(), calls);
        EXPECT_EQ(stream.writePosition(), s.writePos);
    }
}

TEST_F(AudioStreamPass, WrappedStretchIsWrittenAsTwoRegionsInOrder) {
    backend.cursor = 65504;
    ASSERT_EQ(stream.feedPass(), PassResult::rendered);
    EXPECT_EQ(source.calls.back(), 16376u);  // the largest stretch
    const uint32_t before = source.next;

    backend.cursor = 96 + 7;  // rounded down to 96
    ASSERT_EQ(stream.feedPass(), PassResult::rendered);
    EXPECT_EQ(source.calls.back(), 32u);
    EXPECT_EQ(backend.lastRegions.first, backend.ring.data() + 65504);
    EXPECT_EQ(backend.lastRegions.firstBytes, 32u);
    EXPECT_EQ(backend.lastRegions.second, backend.ring.data());
    EXPECT_EQ(backend.lastRegions.secondBytes, 96u);

    // 64 samples: 16 at the ring's end, then 48 from its start.
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(backend.sampleAt(65504 + 2 * i), CountingSource::expected(before + i)) << i;
    for (uint32_t i = 0; i < 48; ++i) EXPECT_EQ(backend.sampleAt(2 * i), CountingSource::expected(before + 16 + i)) << i;
    // The first pass's samples before the wrap are untouched.
    EXPECT_EQ(backend.sampleAt(96), CountingSource::expected(48));
}

TEST_F(AudioStreamPass, LostBufferIsRestoredAndItsStretchSkipped) {
    backend.cursor = 128;
    backend.lostLocks = 1;
    EXPECT_EQ(stream.feedPass(), PassResult::skipped);
    EXPECT_EQ(backend.restores, 1);
    EXPECT_TRUE(source.calls.empty());
    EXPECT_EQ(stream.writePosition(), 128u);
    EXPECT_EQ(backend.sampleAt(0), 0);
    // The skipped bytes still count as handed out.
    EXPECT_EQ(stream.position(), -65536 + 128);

    // A lost cursor read is restored and read again within the same pass.
    backend.cursor = 160;
    backend.lostCursorReads = 2;
    EXPECT_EQ(stream.feedPass(), PassResult::rendered);
    EXPECT_EQ(backend.restores, 3);
    EXPECT_EQ(source.calls, std::vector<uint32_t>{8});
    EXPECT_EQ(backend.sampleAt(128), CountingSource::expected(0));
}

TEST_F(AudioStreamPass, FailedLockStillRunsTheSourceButWritesNothing) {
    backend.cursor = 64;
    backend.failedLocks = 1;
    EXPECT_EQ(stream.feedPass(), PassResult::rendered);
    EXPECT_EQ(source.calls, std::vector<uint32_t>{16});
    EXPECT_EQ(std::count(backend.ring.begin(), backend.ring.begin() + 64, 0), 64);
    EXPECT_EQ(stream.writePosition(), 64u);
}

TEST_F(AudioStreamPass, BufferThatNeverComesBackEndsThePass) {
    backend.restoreWorks = false;
    backend.lostCursorReads = 1000000;
    EXPECT_EQ(stream.feedPass(), PassResult::gaveUp);
    EXPECT_EQ(backend.restores, 1);

    backend.restoreWorks = true;  // restores that succeed but never help
    backend.restores = 0;
    EXPECT_EQ(stream.feedPass(), PassResult::gaveUp);
    EXPECT_EQ(backend.restores, kMaxRestores);
    EXPECT_TRUE(source.calls.empty());
}

TEST_F(AudioStreamPass, PositionCountsTheBytesHeard) {
    // Before the first pass: the initial silence is playing.
    backend.cursor = 1000;
    EXPECT_EQ(stream.position(), -65536 + 1000);

    backend.cursor = 4000;
    ASSERT_EQ(stream.feedPass(), PassResult::rendered);  // writes up to 4000 (a multiple of 32)
    backend.cursor = 4100;
    EXPECT_EQ(stream.position(), -65536 + 4000 + 100);

    // 20000 bytes behind the cursor: the feeder has fallen behind, and the
    // query repeats its last answer.
    backend.cursor = 24000;
    EXPECT_EQ(stream.position(), -65536 + 4100);
    backend.cursor = (4000 + 16383) % kRingBytes;
    EXPECT_EQ(stream.position(), -65536 + 4000 + 16383);
}

TEST(AudioStreamConversion, GainRoundingAndLimits) {
    // At the full gain of 32768; 2.5 and 3.5 are products with the gain,
    // exact since the divisor is a power of two.
    const struct {
        float sample;
        int16_t value;
    } cases[] = {
        {0.5f, 16384},   {1.0f, 32600},          {2.0f, 32600},          {-1.0f, -32600},
        {-2.0f, -32600}, {0.99f, 32440},         {2.5f / 32768.0f, 2},   {3.5f / 32768.0f, 4},
        {0.0f, 0},       {-2.5f / 32768.0f, -2},
    };
    for (const auto& c : cases) {
        ManualBackend backend;
        AudioStream stream{backend, FeederMode::manual};
        float sample = c.sample;
        auto fill = [](void* context, float* out, uint32_t count) {
            std::fill(out, out + 2 * count, *static_cast<float*>(context));
            return 0;
        };
        ASSERT_TRUE(stream.open(fill, &sample));
        backend.cursor = 32;
        ASSERT_EQ(stream.feedPass(), PassResult::rendered);
        for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(backend.sampleAt(2 * i), c.value) << c.sample;
    }
}

TEST(AudioStreamConversion, VolumeScalesTheGain) {
    ManualBackend backend;
    AudioStream stream{backend, FeederMode::manual};
    float sample = 0.5f;
    ASSERT_TRUE(stream.open([](void* context, float* out, uint32_t count) {
        std::fill(out, out + 2 * count, *static_cast<float*>(context));
        return 0;
    }, &sample));
    stream.setVolume(0.25f);
    backend.cursor = 32;
    ASSERT_EQ(stream.feedPass(), PassResult::rendered);
    EXPECT_EQ(backend.sampleAt(0), 4096);
}

TEST(AudioStreamOpen, FailureReleasesWhatWasMade) {
    int noSource = 0;
    auto never = [](void*, float*, uint32_t) { ADD_FAILURE() << "source called"; return 0; };
    {
        ManualBackend backend;
        backend.createWorks = false;
        AudioStream stream{backend};
        EXPECT_FALSE(stream.open(never, &noSource));
        EXPECT_EQ(backend.releases, 0);  // nothing existed
    }
    {
        ManualBackend backend;
        backend.openLockWorks = false;
        AudioStream stream{backend};
        EXPECT_FALSE(stream.open(never, &noSource));
        EXPECT_EQ(backend.releases, 1);
        stream.close();
        EXPECT_EQ(backend.releases, 1);
    }
}

// The feeder thread: it runs passes by itself, wakes early on request, and
// ends cleanly on close and when the buffer is gone for good.
TEST(AudioStreamFeeder, FillsBehindTheCursorAndStops) {
    ManualBackend backend;
    CountingSource source;
    AudioStream stream{backend};
    ASSERT_TRUE(stream.open(&CountingSource::fill, &source));
    stream.lock();
    backend.cursor = 256;
    stream.unlock();
    stream.wake();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        stream.lock();
        const bool done = stream.writePosition() == 256;
        stream.unlock();
        if (done || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stream.close();
    EXPECT_EQ(source.calls, std::vector<uint32_t>{64});
    EXPECT_EQ(backend.releases, 1);
}

TEST(AudioStreamFeeder, EndsWhenTheBufferCannotBeRestored) {
    ManualBackend backend;
    CountingSource source;
    AudioStream stream{backend};
    backend.restoreWorks = false;
    backend.lostCursorReads = 1000000;
    ASSERT_TRUE(stream.open(&CountingSource::fill, &source));
    stream.wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();
    stream.close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(backend.restores, 1);
    EXPECT_TRUE(source.calls.empty());
}

}  // namespace
