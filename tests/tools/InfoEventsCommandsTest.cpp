// `tunepack info` and `tunepack events`: in process and as the built binary.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "player/ImageWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/ToolRun.h"
#include "tests/support/TestImages.h"
#include "tools/EventsCommand.h"
#include "tools/ImageFile.h"
#include "tools/InfoCommand.h"
#include "tools/InputFile.h"

namespace {

namespace fs = std::filesystem;

TEST(InfoCommand, DescribesEverySection) {
    TempDir dir("info-events");
    const std::string path = dir.write("song.img", smallSongImage());
    const std::string text = describeImage(readImageFile(path), false);
    // Each piece is searched for on its own, so their order isn't checked, but the spaces fix the
    // column widths. The notes column counts releases too: channel 15's 2 are the 9F 39 50 and 9F
    // 39 00 that the events listing shows at ticks 10 and 200.
    for (const char* expected :
         {"ticks per quarter note: 128\n", "end tick: 320\n", "tempo records: 2\n",
          "  tick 0: 371519 us per quarter note, time signature 4/4, further byte 8\n",
          "  tick 256: 500000 us per quarter note, time signature 3/4, further byte 8\n",
          "channel  notes  programs  bends   cc1  cc2  cc3  cc4  cc5  cc6  cc7\n",
          "      0      4         1      0     0    0    0    0    0    0    1\n",
          "      3      2         1      1     0    0    1    0    0    0    0\n",
          "     15      2         0      0     0    0    0    0    0    0    0\n",
          "controllers: cc1 modulation, cc2 breath, cc3 unassigned, cc4 foot, cc5 portamento time, cc6 data entry, "
          "cc7 volume\n",
          "global parameter block: 22 bytes\n",
          "global parameters: reverb.time 64, reverb.brightness 64, reverb.low_cut 0, reverb.level 0, delay.mix 64,",
          ", master.high_cut 127, master_compressor.detector off, master_compressor.stereo linked,",
          "patch bank: 195 bytes\n", "patches: 2\n", "  program 0: polyphony 4, 2 routes\n",
          "  program 1: polyphony 1, 3 routes\n", "texts: 2\n", "  1: \"!wER_ld \"\n"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin\n" << text;

    const nlohmann::json json = nlohmann::json::parse(describeImage(readImageFile(path), true));
    EXPECT_EQ(json["ticksPerQuarterNote"], 128);
    EXPECT_EQ(json["endTick"], 320);
    // Comparing parsed JSON ignores the order of keys but fails on a missing or additional one.
    EXPECT_EQ(json["tempo"][1], nlohmann::json::parse(R"({"tick":256,"microsecondsPerQuarterNote":500000,
                                                       "numerator":3,"denominator":4,"furtherByte":8})"));
    const nlohmann::json& channel3 = json["channels"][3];
    EXPECT_EQ(channel3["notes"], 2);
    EXPECT_EQ(channel3["programChanges"], 1);
    EXPECT_EQ(channel3["pitchBends"], 1);
    // The array starts at controller 1, so cc3 is at index 2 and cc7, checked next, at index 6.
    EXPECT_EQ(channel3["controllers"][2], nlohmann::json::parse(R"({"number":3,"name":"unassigned","events":1})"));
    EXPECT_EQ(json["channels"][0]["controllers"][6]["events"], 1);
    EXPECT_EQ(json["sections"]["patchBank"], 195);
    // The parameters are keys of an object, so two that shared a name would merge and make the
    // count fall short.
    EXPECT_EQ(json["globalParameters"].size(), size_t(kGlobalParamCount));
    EXPECT_EQ(json["globalParameters"]["master.high_cut"], 127);
    EXPECT_EQ(json["patches"], nlohmann::json::parse(R"([{"program":0,"polyphony":4,"routes":2},
                                                         {"program":1,"polyphony":1,"routes":3}])"));
    EXPECT_EQ(json["texts"], nlohmann::json::parse(R"(["!hEH_lOW ","!wER_ld "])"));
}

TEST(InfoCommand, ShowsEveryByteOfATextInBothForms) {
    TempDir dir("info-events");
    ImageWriter w = smallSongWriter();
    w.texts = {"caf\xE9 \x01\"\\"};
    const std::string path = dir.write("song.img", w.write());
    // Printable characters stand as they are and other bytes become \xNN. The quote and the
    // backslash are escaped the same way, so a quote inside the text can't be taken for its end,
    // nor a backslash for an escape.
    EXPECT_NE(describeImage(readImageFile(path), false).find("  0: \"caf\\xE9 \\x01\\x22\\x5C\"\n"), std::string::npos);
    // JSON carries each byte as the character of that number.
    const nlohmann::json json = nlohmann::json::parse(describeImage(readImageFile(path), true));
    // Byte E9 becomes U+00E9, which is two bytes in UTF-8. Put into the JSON unchanged, a lone E9
    // would not be valid UTF-8.
    EXPECT_EQ(json["texts"][0], "caf\u00e9 \u0001\"\\");
}

// A line holds the tick, the sample and the bytes sent there. Where channels share a tick they
// come in channel order, and within a channel the program, controllers and bends come before the
// notes, so a note starts with its settings in place. A repeated status byte is left out: 90 3C 00
// 40 5A is two note events.
TEST(EventsCommand, ListsEachStreamAtItsSample) {
    TempDir dir("info-events");
    const std::string listing = listEvents(readImageFile(dir.write("song.img", smallSongImage())));
    // 128 ticks per quarter note at 371519 us: a distance of d ticks is
    // 128 d - 1 samples (10 -> 1279, 22 -> 2815, 32 -> 4095).
    const char* const expected =
        "0 0 C0 01 B0 07 64 90 3C 64 C3 00 FD\n"
        "10 1279 9F 39 50 FD\n"
        "32 4094 B3 03 10 E3 00 40 93 30 7F FD\n"
        "64 8189 90 3C 00 40 5A FD\n"
        "200 25596 9F 39 00 FD\n";
    // Each gap is rounded down by itself and the results are added: tick 32 is at 1279 + 2815 =
    // 4094 and tick 64 at 4094 + 4095 = 8189. Computing tick 64 from the start in one step would
    // give 8191.
    EXPECT_EQ(listing.substr(0, std::string(expected).size()), expected);
    // Tick 256 applies only the new tempo; the last line is the song's end tick.
    EXPECT_NE(listing.find("\n256 32763 FD\n"), std::string::npos) << listing;
    // Searching back from size - 2 skips the final newline and so finds the one before the last
    // line. Only the tick is compared, not the sample.
    EXPECT_EQ(listing.substr(listing.rfind('\n', listing.size() - 2) + 1, 4), "320 ");
}

TEST(EventsCommand, TheLongestGapListsWithoutPlayingIt) {
    // Two notes 2^24 - 1 ticks apart at the slowest tempo whose gap the image
    // check accepts: just under 2^32 samples, 27 hours of song.
    ImageWriter w;
    w.ticksPerQuarter = 128;
    constexpr uint64_t kGap = (1u << 24) - 1;
    // Samples are ticks * tempo * 44100 / (128 * 1000000). Dividing 44100 and 1000000 by 100
    // leaves the 441 and 10000 used here.
    constexpr uint64_t kDivisor = 128 * 10000;
    // Rounds down to 743038 us. Each microsecond adds about 5780 samples over this gap, so one
    // more would pass 2^32. The product is about 5.5e15, well within 64 bits.
    const uint32_t tempo = uint32_t(0xFFFFFFFFull * kDivisor / (kGap * 441));
    w.tempo = {{0, tempo, 4, 4, 8}};
    // A note is a tick, a key and a velocity; the second, with velocity 0, is the release.
    w.events[0][kNotes] = {{0, 60, 100}, {uint32_t(kGap), 60, 0}};
    PatchBytes p;
    p.polyphony = 1;
    w.patchBank = buildPatchBank({p});
    TempDir dir("info-events");
    const std::string listing = listEvents(readImageFile(dir.write("gap.img", w.write())));
    const uint64_t samples = kGap * tempo * 441 / kDivisor;
    // Guards the test itself: if the constants change and the gap falls well short of 2^32, this
    // fails instead of letting the case go untested.
    EXPECT_GT(samples, 0xFFF00000ull);
    // The whole listing is compared: two lines and nothing for the ticks between. The status byte
    // 90 is written again on the second line, so leaving it out applies only within a line.
    EXPECT_EQ(listing, "0 0 90 3C 64 FD\n" + std::to_string(kGap) + " " + std::to_string(samples) + " 90 3C 00 FD\n");
}

TEST(InfoEventsCommands, ExitStatusAndMessages) {
    TempDir dir("info-events");
    const std::string good = dir.write("good.img", smallSongImage());
    std::vector<uint8_t> damaged = smallSongImage();
    // These four bytes are the header's ticks per quarter note, which the error below reports as 0
    // at byte 0.
    damaged[0] = damaged[1] = damaged[2] = damaged[3] = 0;
    const std::string bad = dir.write("bad.img", damaged);

    ToolRun r = runTool(dir, "info " + good + " --json");
    EXPECT_EQ(r.status, 0) << r.err;
    // Fixes the compact form without spaces and the first key, which a comparison of parsed JSON
    // would not notice.
    EXPECT_EQ(r.out.rfind("{\"ticksPerQuarterNote\":128", 0), 0u);

    r = runTool(dir, "events " + good);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("0 0 C0 01 ", 0), 0u);

    // The trailing space lets a path be appended directly. Both commands must fail alike on the
    // same input.
    for (const char* command : {"info ", "events "}) {
        r = runTool(dir, command + bad);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(bad + ": header, byte 0: ticks per quarter note is 0"), std::string::npos) << r.err;
        // A failed command prints nothing on standard output, so a script reading it never gets
        // half a description.
        EXPECT_TRUE(r.out.empty());

        const std::string missing = (dir.path / "missing.img").string();
        r = runTool(dir, command + missing);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(missing + ": cannot open"), std::string::npos) << r.err;

        r = runTool(dir, std::string(command) + dir.path.string());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("is a directory"), std::string::npos) << r.err;

        // An endless device is refused at the input limit, not read until memory runs out.
        r = runTool(dir, std::string(command) + "/dev/zero");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("/dev/zero: larger than 64 MiB"), std::string::npos) << r.err;

        // The file itself is good, so status 2 can come only from the unknown option. The
        // std::string is needed because two char pointers can't be added.
        r = runTool(dir, std::string(command) + "--bogus " + good);
        EXPECT_EQ(r.status, 2);
        // No file at all is a usage error as well, unlike a file that can't be opened, which gives
        // 1.
        r = runTool(dir, command);
        EXPECT_EQ(r.status, 2);
    }
}

}  // namespace
