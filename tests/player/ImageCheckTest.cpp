// The checked loader refuses damaged images with the section and byte offset,
// and never reads outside the image it is given.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "player/ImageCheck.h"
#include "player/ImageWriter.h"
#include "player/SongPlayer.h"
#include "tests/support/TestImages.h"

namespace {

void put32(std::vector<uint8_t>& v, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) v[at + size_t(i)] = uint8_t(value >> (8 * i));
}

// Checks a copy that lives in a heap block of exactly its size, so that the
// sanitizer build catches any read past its end.
ImageCheck checkExact(const std::vector<uint8_t>& image) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[image.size() ? image.size() : 1]);
    std::copy(image.begin(), image.end(), copy.get());
    return checkSongImage(copy.get(), image.size());
}

struct Corruption {
    const char* name;
    std::function<size_t(std::vector<uint8_t>&, const ImageLayout&)> damage;  // returns the offset
    const char* section;
};

TEST(ImageCheck, RefusesDamagedSectionsWithSectionAndOffset) {
    ImageLayout L;
    const std::vector<uint8_t> good = smallSongImage(&L);
    const size_t bank = L.bankSizeField + 4;
    const size_t texts = L.textSizeField + 4;
    const Corruption cases[] = {
        {"ticks per quarter note 0", [](auto& v, auto&) { put32(v, 0, 0); return size_t(0); }, "header"},
        {"ticks per quarter note whose x10000 leaves 32 bits",
         [](auto& v, auto&) { put32(v, 0, 429497); return size_t(0); }, "header"},
        {"tempo count past the end", [](auto& v, auto&) { put32(v, 8, 0x10000000); return size_t(8); }, "header"},
        {"note count past the end",
         [](auto& v, auto& l) { put32(v, l.channelBlock[0], 0xFFFFFFFF); return l.channelBlock[0]; },
         "channel 0 notes"},
        {"controller 7 count past the end",
         [](auto& v, auto& l) {
             const size_t field = l.arrayStart[0][kController1 + 6] - 4;
             put32(v, field, 1u << 30);
             return field;
         },
         "channel 0 controller 7"},
        {"global block size 16385",
         [](auto& v, auto& l) { put32(v, l.globalSizeField, 16385); return l.globalSizeField; },
         "global parameter block"},
        {"negative global block size",
         [](auto& v, auto& l) { put32(v, l.globalSizeField, uint32_t(-1)); return l.globalSizeField; },
         "global parameter block"},
        {"patch bank size 1048577",
         [](auto& v, auto& l) { put32(v, l.bankSizeField, 1048577); return l.bankSizeField; }, "patch bank"},
        {"negative patch bank size",
         [](auto& v, auto& l) { put32(v, l.bankSizeField, uint32_t(-8)); return l.bankSizeField; }, "patch bank"},
        {"patch bank longer than the image",
         [](auto& v, auto& l) { put32(v, l.bankSizeField, 100000); return l.bankSizeField + 4; }, "patch bank"},
        {"program 0 offset outside the bank", [&](auto& v, auto&) { put32(v, bank, 5000); return bank; },
         "patch bank"},
        {"program 1's patch runs past the bank",
         [&](auto& v, auto&) { put32(v, bank + 4, 8 + 89 + 40); return bank + 4; }, "patch bank"},
        {"program 1's routes run past the bank",
         [&](auto& v, auto&) { v[bank + 8 + 92 + 85] = 200; return bank + 4; }, "patch bank"},
        {"text block longer than the image",
         [](auto& v, auto& l) { put32(v, l.textSizeField, 8000); return l.textSizeField + 4; }, "text block"},
        {"text block too small for its count",
         [](auto& v, auto& l) { put32(v, l.textSizeField, 3); return l.textSizeField + 4; }, "text block"},
        {"257 texts", [&](auto& v, auto&) { put32(v, texts, 257); return texts; }, "text block"},
        {"text offsets past the block", [&](auto& v, auto&) { put32(v, texts, 10); return texts; }, "text block"},
        {"text offset outside the block", [&](auto& v, auto&) { put32(v, texts + 8, 500); return texts + 8; },
         "text block"},
        {"text without its zero byte", [&](auto& v, auto&) { v.back() = 'x'; return texts + 8; }, "text block"},
    };
    for (const Corruption& c : cases) {
        std::vector<uint8_t> image = good;
        const size_t offset = c.damage(image, L);
        const ImageCheck check = checkExact(image);
        EXPECT_FALSE(check.ok) << c.name;
        EXPECT_EQ(check.section, c.section) << c.name << ": " << check.message();
        EXPECT_EQ(check.offset, offset) << c.name << ": " << check.message();
        EXPECT_NE(check.message().find(std::to_string(offset)), std::string::npos) << check.message();
    }
}

TEST(ImageCheck, AcceptsTheEdgesOfTheValidRanges) {
    ImageWriter w = smallSongWriter();
    w.globalBlock.assign(16384, 64);
    w.patchBank.resize(1048576);  // the two patches followed by unused bytes
    std::vector<uint8_t> image = w.write();
    EXPECT_TRUE(checkExact(image).ok) << checkExact(image).message();

    ImageWriter none = smallSongWriter();
    none.patchBank = {1, 2};  // too small for an offset entry: a bank of no programs
    none.globalBlock = {10};  // short: the rest stands in from the neutral block
    image = none.write();
    EXPECT_TRUE(checkExact(image).ok) << checkExact(image).message();

    // A text block size of 8192 or more means "no texts" and is not read.
    ImageLayout L;
    image = smallSongImage(&L);
    put32(image, L.textSizeField, 8192);
    EXPECT_TRUE(checkExact(image).ok);
    put32(image, L.textSizeField, 0);
    EXPECT_TRUE(checkExact(image).ok);
}

TEST(ImageCheck, StreamBufferHoldsExactly2047NotesOnOneTick) {
    // One status byte, two bytes per note and the closing FD: 2047 notes fill
    // the 4096 bytes exactly, one more does not fit.
    for (int notes : {2047, 2048}) {
        ImageWriter w;
        for (int i = 0; i < notes; ++i) w.addNote(0, 5, uint8_t(i & 0x7F), 1);
        const ImageCheck check = checkExact(w.write());
        EXPECT_EQ(check.ok, notes == 2047) << check.message();
        if (!check.ok) {
            EXPECT_EQ(check.section, "channel 0 notes");
        }
    }
}

TEST(ImageCheck, RefusesTickDistancesOf2To32Samples) {
    // One tick per quarter note at the default 500000 us: exactly 22050
    // samples per tick, so 194783 ticks are 4294965150 samples and 194784
    // ticks are past 2^32 - 1.
    for (uint32_t distance : {194783u, 194784u}) {
        ImageWriter w;
        w.ticksPerQuarter = 1;
        w.addNote(2, 0, 60, 1);
        w.addNote(2, distance, 60, 0);
        ImageLayout L;
        const std::vector<uint8_t> image = w.write(&L);
        const ImageCheck check = checkExact(image);
        EXPECT_EQ(check.ok, distance == 194783u) << check.message();
        if (!check.ok) {
            EXPECT_EQ(check.section, "channel 2 notes");
            EXPECT_EQ(check.offset, L.arrayStart[2][kNotes] + 1);
        }
    }
}

TEST(ImageCheck, RefusesTicksPastThe32BitRange) {
    // 0xFFFFFFFF stands for "no further event": the last usable tick is one less.
    for (uint32_t last : {0xFFFFFFFEu, 0xFFFFFFFFu}) {
        ImageWriter w;
        w.ticksPerQuarter = 429496;
        for (uint32_t k = 0; k <= 256; ++k) w.addNote(0, k * 0xFFFFFFu, 60, uint8_t(k & 1));
        w.addNote(0, last, 61, 1);
        const ImageCheck check = checkExact(w.write());
        EXPECT_EQ(check.ok, last == 0xFFFFFFFEu) << check.message();
    }
}

// Every prefix of a valid image is refused without a read past its end.
TEST(ImageCheck, EveryTruncationIsRefused) {
    const std::vector<uint8_t> good = smallSongImage();
    for (size_t n = 0; n < good.size(); ++n) {
        const std::vector<uint8_t> prefix(good.begin(), good.begin() + long(n));
        EXPECT_FALSE(checkExact(prefix).ok) << "prefix of " << n << " bytes";
    }
}

// Any single byte set to 0xFF or 0x80 is either refused or plays safely: the
// sequencer and the interpreter run the whole song without leaving the image.
TEST(ImageCheck, DamagedBytesAreRefusedOrPlaySafely) {
    const std::vector<uint8_t> good = smallSongImage();
    auto player = std::make_unique<SongPlayer>();
    int accepted = 0;
    for (size_t at = 0; at < good.size(); ++at) {
        for (uint8_t value : {uint8_t(0xFF), uint8_t(0x80)}) {
            std::vector<uint8_t> image = good;
            image[at] = value;
            std::unique_ptr<uint8_t[]> exact(new uint8_t[image.size()]);
            std::copy(image.begin(), image.end(), exact.get());
            if (!checkSongImage(exact.get(), image.size()).ok) continue;
            ++accepted;
            ASSERT_TRUE(player->parse(exact.get())) << at;
            player->reset();
            player->playing.store(1);
            for (int ticks = 0; player->playing.load() && ticks < 10000; ++ticks) player->tick();
            EXPECT_EQ(player->playing.load(), 0) << "byte " << at;
        }
    }
    EXPECT_GT(accepted, 0);
}

}  // namespace
