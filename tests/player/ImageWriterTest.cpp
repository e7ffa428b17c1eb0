// The writer's images read back through the checked loader and the player's reader.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "player/ImageCheck.h"
#include "player/ImageWriter.h"
#include "player/SongPlayer.h"
#include "synth/Patch.h"
#include "tests/support/TestImages.h"

namespace {

uint32_t le32(const std::vector<uint8_t>& v, size_t at) { return readLe32(v.data() + at); }

TEST(ImageWriter, RoundTripThroughCheckAndParse) {
    ImageLayout layout;
    const std::vector<uint8_t> image = smallSongImage(&layout);
    const ImageCheck check = checkSongImage(image.data(), image.size());
    ASSERT_TRUE(check.ok) << check.message();
    EXPECT_EQ(layout.size, image.size());
    // size() has to give the same length as write() without producing the image.
    EXPECT_EQ(smallSongWriter().size(), image.size());

    auto player = std::make_unique<SongPlayer>();
    ASSERT_TRUE(player->parse(image.data()));
    const TrackTable& t = player->table;
    EXPECT_EQ(t.ticksPerQuarter, 128u);
    // The divisor is the ticks per quarter note times 10000: 128 * 10000.
    EXPECT_EQ(t.ticksDivisor, 1280000u);
    EXPECT_EQ(t.endTick, 320u);
    EXPECT_EQ(t.tempoCount, 2u);
    // The tempo records follow the three 32-bit header fields, hence byte 12.
    EXPECT_EQ(t.tempoTrack, image.data() + 12);
    // Tempo record 1: delta 256 in the time planes, the tempo as a plain value, 3/4.
    EXPECT_EQ(t.tempoTrack[1] | t.tempoTrack[3] << 8 | t.tempoTrack[5] << 16, 256);
    // Two records take 3 * 2 = 6 bytes of time planes, then two 4-byte tempos, so tempo 1 is at 6
    // + 4 and the next plane starts at 6 + 8 = 14.
    EXPECT_EQ(readLe32(t.tempoTrack + 6 + 4), 500000u);
    EXPECT_EQ(t.tempoTrack[14 + 1], 3);

    // One row for each channel listed below, one column for each array kind, notes first.
    const uint32_t expectedCounts[3][kArraysPerChannel] = {
        {4, 1, 0, 0, 0, 0, 0, 0, 0, 1}, {2, 1, 1, 0, 0, 1, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
    const int channels[3] = {0, 3, 15};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < kArraysPerChannel; ++k) {
            EXPECT_EQ(t.arrays[channels[i]][k].count, expectedCounts[i][k]) << channels[i] << "/" << k;
            if (expectedCounts[i][k]) {
                EXPECT_EQ(t.arrays[channels[i]][k].data, image.data() + layout.arrayStart[channels[i]][k]);
            }
        }
    // A channel without notes is exactly its 4-byte count.
    EXPECT_EQ(layout.channelBlock[2] - layout.channelBlock[1], 4u);
    EXPECT_EQ(t.arrays[1][kNotes].count, 0u);

    // Key plane of channel 0: deltas of 60, 60, 64, 64.
    const uint8_t* notes = t.arrays[0][kNotes].data;
    // Four notes take 4 * 3 = 12 bytes of time planes, so the keys start at 12 and the velocities
    // at 16. Each byte is the difference from the note before: 60, 60 - 60 = 0, 64 - 60 = 4.
    EXPECT_EQ(notes[12], 60);
    EXPECT_EQ(notes[13], 0);
    EXPECT_EQ(notes[14], 4);
    EXPECT_EQ(notes[16], 100);              // velocity 100
    EXPECT_EQ(notes[17], uint8_t(0 - 100));  // then 0: the delta wraps

    // Both blocks are used in place, just after their 4-byte size fields, so the image must
    // outlive the table.
    EXPECT_EQ(t.globalBlock, image.data() + layout.globalSizeField + 4);
    EXPECT_EQ(t.patchBank, image.data() + layout.bankSizeField + 4);
    EXPECT_EQ(Patch::programCount(t.patchBank), 2u);
    EXPECT_STREQ(t.texts[0], "!hEH_lOW ");
    EXPECT_STREQ(t.texts[1], "!wER_ld ");
    EXPECT_EQ(t.texts[2], nullptr);
}

TEST(ImageWriter, PatchBankLayout) {
    PatchBytes a;
    a.voice[0] = 7;
    a.channel[24] = 9;
    a.polyphony = 16;
    a.routes = {{1, 2, 3}};
    PatchBytes b;
    const std::vector<uint8_t> bank = buildPatchBank({a, b});
    // Two 4-byte offsets, then the patches: 86 bytes each plus 3 per route, so 89 for a and 86 for
    // b. Offsets count from the start of the bank.
    ASSERT_EQ(bank.size(), 8u + 89 + 86);
    EXPECT_EQ(le32(bank, 0), 8u);
    EXPECT_EQ(le32(bank, 4), 8u + 89);
    EXPECT_EQ(bank[8], 7);
    EXPECT_EQ(bank[8 + 83], 9);
    EXPECT_EQ(bank[8 + 84], 16);
    // The route count, followed by the three bytes of the route.
    EXPECT_EQ(bank[8 + 85], 1);
    EXPECT_EQ(bank[8 + 86], 1);
    EXPECT_EQ(bank[8 + 88], 3);
    // Patch b starts at 8 + 89 = 97.
    EXPECT_EQ(bank[97 + 84], 1);  // default polyphony
}

TEST(ImageWriter, RefusesWhatTheFormatCannotHold) {
    // Such a channel is written as its zero note count alone, which leaves no place for other
    // events.
    ImageWriter orphan;
    orphan.addProgram(2, 0, 1);  // events on a channel without notes
    EXPECT_THROW(orphan.write(), std::invalid_argument);

    ImageWriter far;
    // Deltas are stored in three byte planes, so 0xFFFFFF is the largest.
    far.addNote(0, 0x1000000, 60, 1);  // a first delta of 2^24
    EXPECT_THROW(far.write(), std::invalid_argument);

    ImageWriter text;
    // The explicit length keeps the inner zero byte, which would end the stored text early.
    text.texts = {std::string("a\0b", 3)};
    EXPECT_THROW(text.write(), std::invalid_argument);

    // Bad arguments already throw when added, before any write: controllers end at 7 and channels
    // at 15.
    EXPECT_THROW(ImageWriter().addController(0, 0, 8, 1), std::invalid_argument);
    EXPECT_THROW(ImageWriter().addNote(16, 0, 60, 1), std::invalid_argument);
}

TEST(ImageWriter, EmptySongHasNoTextBlockAndNeutralGlobals) {
    ImageLayout layout;
    const std::vector<uint8_t> image = ImageWriter().write(&layout);
    // Header, 16 empty note counts, the global size and its 22 bytes, then the bank and text
    // sizes: 110 bytes.
    EXPECT_EQ(image.size(), 12u + 16 * 4 + 4 + 22 + 4 + 4);
    EXPECT_EQ(le32(image, layout.textSizeField), 0u);
    EXPECT_EQ(image[layout.globalSizeField + 4 + 12], 127);  // high cut off
    EXPECT_TRUE(checkSongImage(image.data(), image.size()).ok);
}

}  // namespace
