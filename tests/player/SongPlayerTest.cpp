// The sequencer and the transport: the streams of each tick, and the exact
// integer sample positions at which they are applied.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "player/ImageWriter.h"
#include "player/SongPlayer.h"
#include "tests/support/TestImages.h"

namespace {

struct Applied {
    uint32_t tick;
    uint64_t sample;
    std::vector<uint8_t> stream;
};

void record(void* context, const SongPlayer& p) {
    static_cast<std::vector<Applied>*>(context)->push_back(
        {p.currentTick, p.samplePosition, std::vector<uint8_t>(p.stream, p.stream + p.streamLength)});
}

struct Player : ::testing::Test {
    std::vector<uint8_t> image;
    std::unique_ptr<SongPlayer> player = std::make_unique<SongPlayer>();
    std::vector<Applied> applied;

    void open(std::vector<uint8_t> bytes) {
        image = std::move(bytes);
        player->engine.fixSeeds(3);
        player->open(image.data(), nullptr);
        player->tickObserver = &record;
        player->tickObserverContext = &applied;
    }
    std::vector<float> render(uint32_t n) {
        std::vector<float> out(2 * size_t(n));
        player->render(out.data(), n);
        return out;
    }
    void playToEnd() {
        for (int guard = 0; player->playing.load() && guard < 100000; ++guard) render(4096);
    }
};

// The opening of a song like the embedded one: ten channels set their
// programs at tick 0, channel 6 enters at tick 1, and at tick 2488 channel 5
// sets a controller while channel 6 releases and strikes a chord.
ImageWriter openingWriter() {
    ImageWriter w;
    w.addTempo(0, 371519);
    const uint8_t programs[10] = {0, 1, 3, 4, 6, 7, 9, 10, 4, 12};
    for (int c = 0; c < 10; ++c) {
        w.addProgram(c, 0, programs[c]);
        if (c != 5 && c != 6) w.addNote(c, 5000, 40, 1);
    }
    w.addProgram(6, 1, 9);
    for (int key : {60, 72, 79}) w.addNote(6, 1, uint8_t(key), 6);
    for (int key : {83, 74, 67}) w.addNote(6, 100, uint8_t(key), 6);
    w.addProgram(5, 2488, 7);
    w.addController(5, 2488, 3, 16);
    w.addNote(5, 2488, 72, 16);
    w.addProgram(6, 2488, 9);
    for (int key : {83, 74, 67}) w.addNote(6, 2488, uint8_t(key), 0);
    for (int key : {60, 72, 79}) w.addNote(6, 2488, uint8_t(key), 6);
    w.patchBank = smallSongWriter().patchBank;
    return w;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    char b[4];
    for (uint8_t x : bytes) {
        std::snprintf(b, sizeof b, "%s%02X", s.empty() ? "" : " ", x);
        s += b;
    }
    return s;
}

TEST_F(Player, FirstTicksStreams) {
    open(openingWriter().write());
    player->play();
    playToEnd();
    ASSERT_GE(applied.size(), 4u);
    EXPECT_EQ(applied[0].tick, 0u);
    EXPECT_EQ(hex(applied[0].stream), "C0 00 C1 01 C2 03 C3 04 C4 06 C5 07 C6 09 C7 0A C8 04 C9 0C FD");
    EXPECT_EQ(applied[1].tick, 1u);
    EXPECT_EQ(applied[1].sample, 127u);
    EXPECT_EQ(hex(applied[1].stream), "C6 09 96 3C 06 48 06 4F 06 FD");
    EXPECT_EQ(applied[3].tick, 2488u);
    EXPECT_EQ(hex(applied[3].stream),
              "C5 07 B5 03 10 95 48 10 C6 09 96 53 00 4A 00 43 00 3C 06 48 06 4F 06 FD");
    EXPECT_EQ(applied.back().tick, 5000u);
    EXPECT_EQ(player->playing.load(), 0);
}

TEST_F(Player, TickDistancesInSamples) {
    // At 371519 us and 128 ticks per quarter note a tick is 127.99990546875
    // samples: d ticks are 128 d - 1 samples up to d = 10578, then one fewer.
    const uint32_t deltas[] = {1, 2, 127, 128, 10578, 10579};
    ImageWriter w;
    w.addTempo(0, 371519);
    uint32_t tick = 0;
    w.addNote(0, tick, 60, 1);
    for (uint32_t d : deltas) w.addNote(0, tick += d, 60, 1);
    open(w.write());
    player->play();
    playToEnd();
    ASSERT_EQ(applied.size(), std::size(deltas) + 1);
    for (size_t i = 0; i < std::size(deltas); ++i) {
        const uint64_t expected = 128ull * deltas[i] - (deltas[i] <= 10578 ? 1 : 2);
        EXPECT_EQ(applied[i + 1].sample - applied[i].sample, expected) << "delta " << deltas[i];
    }
}

TEST_F(Player, RemaindersCarryWhenTheAccumulatorWraps) {
    // With 429496 ticks per quarter note (D = 4294960000) and 9739138 us per
    // quarter note (F = 4294959858 < D), one tick is 0 samples and a
    // remainder of F. The first remainder fits the 32-bit accumulator; each
    // later one wraps it, and that carry is one sample.
    ImageWriter w;
    w.ticksPerQuarter = 429496;
    w.addTempo(0, 9739138);
    for (uint32_t tick = 0; tick < 4; ++tick) w.addNote(0, tick, 60, 1);
    open(w.write());
    player->play();
    playToEnd();
    ASSERT_EQ(applied.size(), 4u);
    const uint64_t expected[4] = {0, 0, 1, 2};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(applied[i].sample, expected[i]) << i;
}

TEST_F(Player, ZeroDeltaProgramChangeTicksAgainAtOnce) {
    // A second program change on the same tick is written in a further stream
    // on that tick, after the notes, at the same sample.
    ImageWriter w;
    w.addProgram(2, 10, 1);
    w.addProgram(2, 10, 0);
    w.addNote(2, 10, 60, 100);
    w.addTempo(20, 500000);  // a tick that only applies a tempo
    w.addNote(2, 30, 60, 0);
    open(w.write());
    player->play();
    playToEnd();
    ASSERT_EQ(applied.size(), 4u);
    EXPECT_EQ(hex(applied[0].stream), "C2 01 92 3C 64 FD");
    EXPECT_EQ(applied[0].sample, 0u);  // the first event sounds at once, whatever its tick
    EXPECT_EQ(hex(applied[1].stream), "C2 00 FD");
    EXPECT_EQ(applied[1].tick, 10u);
    EXPECT_EQ(applied[1].sample, 0u);
    EXPECT_EQ(hex(applied[2].stream), "FD");
    EXPECT_EQ(applied[2].tick, 20u);
    EXPECT_EQ(applied[3].tick, 30u);
}

TEST_F(Player, RenderingInPiecesGivesTheSameSound) {
    const std::vector<uint8_t> bytes = smallSongImage();
    open(bytes);
    player->play();
    const uint32_t total = 48000;
    const std::vector<float> whole = render(total);

    applied.clear();
    player->play();
    std::vector<float> pieces;
    const uint32_t lengths[] = {1, 127, 128, 129, 615};
    for (size_t i = 0; pieces.size() < 2 * size_t(total); ++i) {
        const uint32_t n = std::min<uint32_t>(lengths[i % 5], total - uint32_t(pieces.size() / 2));
        const std::vector<float> piece = render(n);
        pieces.insert(pieces.end(), piece.begin(), piece.end());
    }
    ASSERT_EQ(pieces.size(), whole.size());
    EXPECT_EQ(std::memcmp(pieces.data(), whole.data(), whole.size() * sizeof(float)), 0);
    float peak = 0.0f;
    for (float x : whole) peak = std::max(peak, std::abs(x));
    EXPECT_GT(peak, 0.001f);
}

TEST_F(Player, RenderingToEventsStopsAtTheLastOneWithinAndGivesTheSameSound) {
    open(smallSongImage());
    player->play();
    playToEnd();
    const uint64_t total = player->samplePosition + 3000;  // and some of the fade
    const std::vector<Applied> ticks = std::exchange(applied, {});
    player->play();
    const std::vector<float> whole = render(uint32_t(total));

    for (uint32_t most : {1u, 200u, 1500u, 6000u}) {
        applied.clear();
        player->play();
        std::vector<float> pieces(2 * total);
        int endedAtEvent = 0;
        for (uint64_t at = 0; at < total;) {
            const uint32_t room = uint32_t(std::min<uint64_t>(most, total - at));
            const uint32_t n = player->renderToEvent(pieces.data() + 2 * at, room);
            ASSERT_GT(n, 0u);
            ASSERT_LE(n, room);
            at += n;
            if (n == room) continue;
            // Short of its room only at an event, the next one beyond the room.
            ++endedAtEvent;
            ASSERT_FALSE(applied.empty());
            EXPECT_EQ(applied.back().sample, at);
            EXPECT_GT(player->samplesToNextEvent, room - n);
        }
        EXPECT_EQ(applied.size(), ticks.size()) << most;
        for (size_t i = 0; i < std::min(applied.size(), ticks.size()); ++i)
            EXPECT_EQ(applied[i].sample, ticks[i].sample) << most << ", tick " << i;
        EXPECT_EQ(std::memcmp(pieces.data(), whole.data(), whole.size() * sizeof(float)), 0) << most;
        if (most > 1) {
            EXPECT_GT(endedAtEvent, 0) << most;
        }
    }
}

// Sequenced ahead a block of frames at a time, the song gives the engine the
// streams that render hands it, each at the frame after its sample position
// (a tick inside the block's last frame or on its end at the next block's
// first), leaves the transport where render does, and sounds the same. A
// block with more ticks than the collector holds ends early.
TEST_F(Player, SequencedAheadInBlocksTheSongSoundsAsRendered) {
    struct Case {
        const char* name;
        int32_t blockFrames;
        std::vector<uint32_t> ticks;  // one sample each
        bool cut;                     // some block ends early
    };
    std::vector<uint32_t> crowd;
    for (uint32_t t = 10; t < 1600; ++t) crowd.push_back(t);
    const Case cases[] = {
        {"inside frames, on boundaries and block ends", 4, {0, 1, 128, 200, 256, 511, 512, 700, 1024, 1100, 2047}, false},
        {"more ticks than the collector holds", 16, crowd, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 441 ticks a quarter note at 10000 us: a tick is one sample.
        ImageWriter w;
        w.ticksPerQuarter = 441;
        w.addTempo(0, 10000);
        w.addProgram(0, 0, 0);
        for (size_t i = 0; i < c.ticks.size(); ++i) w.addNote(0, c.ticks[i], uint8_t(48 + i % 24), i % 3 ? 90 : 0);
        w.patchBank = smallSongWriter().patchBank;
        applied.clear();
        open(w.write());
        player->play();
        std::vector<Applied> ahead;
        auto sequenced = std::make_unique<SongPlayer>();
        sequenced->engine.fixSeeds(3);
        sequenced->open(image.data(), nullptr);
        sequenced->tickObserver = &record;
        sequenced->tickObserverContext = &ahead;
        sequenced->play();

        const int32_t n = sequenced->engine.frameLength();
        auto frames = std::make_unique<SequencedFrames>();
        bool cut = false;
        for (int block = 0; block < 10; ++block) {
            const uint64_t start = sequenced->samplePosition;
            const size_t before = applied.size();
            const int32_t got = sequenced->sequenceFrames(c.blockFrames, *frames);
            ASSERT_GE(got, 0);
            ASSERT_LE(got, c.blockFrames);
            cut |= got < c.blockFrames;
            const std::vector<float> expected = render(uint32_t(got * n));
            std::vector<float> out(expected.size());
            ASSERT_TRUE(sequenced->engine.renderFrames(out.data(), got, frames->events, frames->withinCount));
            sequenced->finishFrames(*frames);
            EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)), 0) << block;

            // The streams: those render applied in the block, less those
            // that a full collector left for the engine.
            ASSERT_LE(frames->eventCount, int(applied.size() - before));
            for (int i = 0; i < frames->eventCount; ++i) {
                const Applied& a = applied[before + size_t(i)];
                const FrameEvent& e = frames->events[i];
                EXPECT_EQ(e.frame, int32_t((a.sample - start + uint64_t(n) - 1) / uint64_t(n)));
                EXPECT_EQ(i < frames->withinCount, e.frame < got);
                EXPECT_EQ(hex(std::vector<uint8_t>(e.stream, e.stream + a.stream.size())), hex(a.stream));
            }
            if (frames->eventCount < int(applied.size() - before)) {
                EXPECT_TRUE(got < c.blockFrames);
            }
            EXPECT_EQ(sequenced->samplePosition, player->samplePosition);
            EXPECT_EQ(sequenced->samplesToNextEvent, player->samplesToNextEvent);
            EXPECT_EQ(sequenced->remainder, player->remainder);
            EXPECT_EQ(sequenced->playing.load(), player->playing.load());
            ASSERT_EQ(ahead.size(), applied.size());
            for (size_t i = before; i < ahead.size(); ++i) EXPECT_EQ(ahead[i].sample, applied[i].sample);
        }
        EXPECT_EQ(cut, c.cut);
        EXPECT_EQ(player->playing.load(), 0);
    }
}

TEST_F(Player, SecondPlayStartsFromTheBeginningAtOnce) {
    open(smallSongImage());
    player->play();
    const std::vector<float> first = render(6000);
    const size_t firstTicks = applied.size();
    player->stop();
    EXPECT_EQ(render(10)[0], 0.0f);
    applied.clear();
    player->play();
    const std::vector<float> again = render(6000);
    EXPECT_EQ(applied.size(), firstTicks);
    EXPECT_EQ(applied[0].sample, 0u);
    EXPECT_EQ(std::memcmp(first.data(), again.data(), first.size() * sizeof(float)), 0);

    // And after the song has ended, too.
    playToEnd();
    EXPECT_EQ(player->playing.load(), 0);
    applied.clear();
    player->play();
    render(6000);
    ASSERT_FALSE(applied.empty());
    EXPECT_EQ(applied[0].sample, 0u);
}

TEST_F(Player, StoppedRendersSilenceAndZeroCountRunsNoTick) {
    open(smallSongImage());
    std::vector<float> out(2 * 100 + 2, -1.0f);
    player->render(out.data(), 100);  // open leaves the player stopped
    for (size_t i = 0; i < 200; ++i) ASSERT_EQ(out[i], 0.0f);
    EXPECT_EQ(out[200], -1.0f);
    EXPECT_TRUE(applied.empty());
    EXPECT_EQ(player->engine.core().samplesLeft, 0);  // the engine did not run

    player->play();
    player->render(out.data(), 0);
    EXPECT_TRUE(applied.empty());  // a tick is due, but a call for 0 samples runs none
    player->render(out.data(), 1);
    EXPECT_EQ(applied.size(), 1u);
}

TEST_F(Player, AfterTheLastEventTheEngineFadesOut) {
    open(smallSongImage());
    player->play();
    playToEnd();
    EXPECT_EQ(player->playing.load(), 0);
    EXPECT_EQ(player->stopped.load(), 0);
    const size_t ticks = applied.size();
    const uint64_t position = player->samplePosition;
    render(1000);
    EXPECT_EQ(applied.size(), ticks);
    EXPECT_EQ(player->samplePosition, position + 1000);
}

TEST_F(Player, ShortGlobalBlockAndTinyBankStayInsideTheImage) {
    ImageWriter w = smallSongWriter();
    w.globalBlock = {1, 2, 3};
    w.patchBank = {9, 9};
    open(w.write());
    EXPECT_EQ(player->table.globalBlock[2], 3);
    EXPECT_EQ(player->table.globalBlock[12], kNeutralGlobalBlock[12]);
    EXPECT_EQ(player->engine.core().programCount, 0u);
    player->play();
    playToEnd();
    EXPECT_EQ(player->engine.core().noteCounter, 0u);  // no program, no voice
}

TEST_F(Player, RefusedImagePlaysAsAnEmptySong) {
    // A section size out of range stops the reader before it has recorded
    // the global block (or the patch bank): the song plays as an empty one.
    ImageLayout layout;
    const std::vector<uint8_t> good = smallSongImage(&layout);
    for (auto [field, size] : {std::pair{layout.globalSizeField, 16385u}, {layout.bankSizeField, 0xFFFFFFFFu}}) {
        SCOPED_TRACE(field);
        std::vector<uint8_t> bytes = good;
        for (int b = 0; b < 4; ++b) bytes[field + size_t(b)] = uint8_t(size >> (8 * b));
        player = std::make_unique<SongPlayer>();
        applied.clear();
        open(std::move(bytes));
        player->play();
        const std::vector<float> out = render(512);
        EXPECT_EQ(player->playing.load(), 0);
        ASSERT_EQ(applied.size(), 1u);
        EXPECT_EQ(applied[0].stream, std::vector<uint8_t>{0xFD});
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == 0.0f; }));
    }
}

}  // namespace
