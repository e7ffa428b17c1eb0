// pack and unpack: the round trip through the three files, and what each
// side refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/TempDir.h"
#include "tools/AtomicFile.h"
#include "tools/Commands.h"
#include "tools/SongPack.h"

namespace {

namespace fs = std::filesystem;

// Builds songs in memory, turns them into images and back, and compares bytes or exact error
// texts. The full round trip goes from image to SongSource, through the MIDI, patch and song files
// in a temporary directory, and back to an image. unpackTo writes those files, readSongSource
// reads them starting from song.toml, and refusal catches what buildImage rejects. Most refusals
// are made by spoiling a fresh copy of one valid fixture, so that a single fault is tested at a
// time. The PatchFile tests parse TOML text directly, without files.
PatchData patch(int program) {
    PatchData p = defaultPatch();
    p.program = program;
    p.params[2] = 1;      // osc1 saw
    p.params[32] = 10;    // attack
    // A route lists its source first and its destination last.
    p.routes.push_back({0, 127, 37});
    p.routes.push_back({7, 127, 59});
    return p;
}

// A song with every kind of event, two tempo records, texts, and patch
// bytes that have no name (oscillator mode 7, source 13, destination 90).
SongSource fixtureSong() {
    SongSource s;
    s.ticksPerQuarter = 96;
    s.tempo = {{0, 400000, 4, 4, 8}, {192, 600000, 3, 8, 8}};
    // Notes are tick, key and velocity, and velocity 0 is a note-off. The last event is at 200,
    // well before endTick at 400, so the end has to be carried on its own and cannot be derived
    // from the notes.
    s.events[0][kNotes] = {{0, 60, 100}, {0, 64, 90}, {48, 60, 0}, {48, 64, 0}, {96, 67, 1}, {200, 67, 0}};
    s.events[0][kPrograms] = {{0, 1, 0}, {96, 0, 0}};
    // Both values must survive in this order, because the image keeps them as two events on one
    // tick.
    s.events[0][kController1 + 6] = {{0, 100, 0}, {0, 90, 0}};  // two on one tick
    s.events[0][kBends] = {{10, 0, 64}};
    s.events[15][kNotes] = {{5, 48, 127}, {150, 48, 0}};
    s.events[15][kController1 + 3] = {{5, 40, 0}};
    PatchData odd = patch(1);
    odd.params[8] = 7;     // osc2 mode 7
    odd.params[3] = 1;     // osc1 ring
    odd.params[28] = 5;    // shaper low-pass
    odd.params[30] = 70;   // its cutoff
    odd.params[0] = 128;   // pan right
    odd.params[75] = 2;    // compressor rms
    odd.routes.push_back({13, 0, 90});
    odd.polyphony = 16;
    // The position in the bank must equal the program number, and the program changes above use
    // both 0 and 1.
    s.patches = {patch(0), odd};
    // The quotes and backslash make the song.toml writer escape them, and the first text's
    // trailing space must not be trimmed.
    s.texts = {"!hEH_lOW ", "a \"quoted\" \\ text"};
    s.globals[4] = 100;
    s.endTick = 400;
    s.lengthMs = 3000;
    return s;
}

void unpackTo(const SongSource& song, const fs::path& dir) {
    writeFileAtomically((dir / "song.mid").string(), writeMidiFile(midiFromSong(song)));
    writeFileAtomically((dir / "patches.toml").string(), writePatchText(song.patches));
    // The two names written here are relative to song.toml's directory and must match the files
    // written above, since readSongSource finds them through it.
    writeFileAtomically((dir / "song.toml").string(), writeSongText(song, "song.mid", "patches.toml"));
}

std::string refusal(const SongSource& song) {
    try {
        buildImage(song);
    } catch (const ToolError& e) {
        return e.what();
    }
    // An empty string means buildImage accepted the song.
    return "";
}

TEST(Pack, UnpackThenPackGivesTheSameImage) {
    SongSource plain = fixtureSong();
    plain.texts.clear();
    // endTick is optional, so this variant covers a song that ends without an explicit end.
    plain.endTick.reset();
    SongSource one;
    one.patches = {patch(0)};
    // The second note is 2^24 - 1 = 16777215 ticks after the first, the longest gap an image can
    // hold; one tick more is refused in the next test.
    one.events[3][kNotes] = {{0, 60, 100}, {(1u << 24) - 1, 60, 0}};
    for (const SongSource& source : {fixtureSong(), plain, one}) {
        const std::vector<uint8_t> image = buildImage(source);
        SongSource decoded = songFromImage(image, "fixture.img");
        // Without this line song.toml would be written with a length the image never had, and the
        // length check at the end of the loop would fail.
        decoded.lengthMs = source.lengthMs;  // carried beside the image, not in it
        TempDir dir("pack");
        unpackTo(decoded, dir.path);
        PackReport report;
        const SongSource packed = readSongSource((dir.path / "song.toml").string(), report);
        for (const std::string& w : report.warnings)  // plain's channel 15 plays without texts
            EXPECT_NE(w.find("sings the phoneme texts"), std::string::npos) << w;
        // Comparing image bytes covers every field the image stores, without naming each one.
        EXPECT_EQ(buildImage(packed), image);
        EXPECT_EQ(packed.lengthMs, source.lengthMs);
    }
}

TEST(Pack, RefusesWhatTheImageCannotHoldOrPlay) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; each gets its
        // own fresh fixture to change.
        void (*spoil)(SongSource&);
        const char* expected;
    };
    // The fixture is valid, so each error comes from the one change. The bank holds programs 0 and
    // 1, so program 2 is missing. The last note of channel 15 is at 150, so the new one lands at
    // 150 + 16777216 = 16777366. The text case has 8183 characters, and 9 bytes of overhead bring
    // its block to 8192.
    const Case cases[] = {
        {"events on a channel without notes", [](SongSource& s) { s.events[4][kPrograms] = {{0, 1, 0}}; },
         "MIDI channel 5 program change at tick 0: the channel has no notes"},
        {"a stream above 4096 bytes",
         [](SongSource& s) {
             // Even at two data bytes a note under running status, 2100 notes on one tick need
             // 4200 bytes, past the limit of 4096. The modulo keeps the keys within 0 to 127.
             for (int i = 0; i < 2100; ++i) s.events[2][kNotes].push_back({50, uint8_t(i % 128), 1});
         },
         "tick 50 needs an event stream of"},
        {"a text block of 8192 bytes", [](SongSource& s) { s.texts = {std::string(8192 - 4 - 4 - 1, 'a')}; },
         "the texts need a text block of 8192 bytes"},
        {"a program the bank does not hold", [](SongSource& s) { s.events[0][kPrograms].push_back({300, 2, 0}); },
         "MIDI channel 1 program change at tick 300: program 2 is not in patches.toml"},
        {"a delta of 2^24 ticks", [](SongSource& s) { s.events[15][kNotes].push_back({150 + (1u << 24), 1, 1}); },
         "MIDI channel 16 note at tick 16777366: 16777216 ticks after the previous one"},
    };
    for (const Case& c : cases) {
        SongSource s = fixtureSong();
        c.spoil(s);
        const std::string error = refusal(s);
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.what << ": " << error;
    }
    SongSource fits = fixtureSong();
    // One character less than the refused text: 8182 + 9 = 8191 bytes, the largest block that
    // fits.
    fits.texts = {std::string(8191 - 9, 'a')};
    EXPECT_EQ(refusal(fits), "");
}

TEST(Pack, RefusesAnImageTheToolsCouldNotOpen) {
    // 13.5 million notes of 5 bytes: past the 64 MiB the tools read.
    SongSource s;
    s.patches = {patch(0)};
    // The notes take 67500000 bytes and the rest of the image 242. They also share one tick, far
    // above the stream limit, so the expected text shows that the total size is reported first.
    s.events[0][kNotes].assign(13'500'000, {0, 60, 1});
    const std::string error = refusal(s);
    EXPECT_EQ(error, "the image would be 67500242 bytes, and the tools read images of at most 67108864 bytes (64 MiB)");
}

TEST(Pack, RefusesTextsThatAreNotAscii) {
    TempDir dir("pack");
    unpackTo(fixtureSong(), dir.path);
    const fs::path song = dir.path / "song.toml";
    writeFileAtomically(song.string(), "midi = \"song.mid\"\npatches = \"patches.toml\"\ntexts = [\n  \"!hEH\",\n  \"!h\u00e9\",\n]\n");
    PackReport report;
    try {
        readSongSource(song.string(), report);
        FAIL() << "accepted a text with a byte above 127";
    } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()), song.string() + ", line 5, key texts: entry 1, byte 2: a byte of 128 or more "
                                                         "(phoneme texts are ASCII)");
    }
}

TEST(Pack, UnpackRefusesWhatAMidiFileCannotExpress) {
    SongSource s = fixtureSong();
    // This is the note-on at tick 96. The image stores a whole byte for the velocity, so
    // buildImage accepts 200, but a MIDI data byte ends at 127, so the refusal comes on unpacking.
    s.events[0][kNotes][4].value2 = 200;
    std::vector<uint8_t> image = buildImage(s);
    try {
        songFromImage(image, "x.img");
        FAIL() << "accepted a velocity of 200";
    } catch (const ToolError& e) {
        EXPECT_NE(std::string(e.what()).find("x.img: cannot unpack: MIDI channel 1 note at tick 96: value byte 200"),
                  std::string::npos)
            << e.what();
    }

    // Sections the player reads but the source files cannot hold, from images
    // pack would not write.
    ImageWriter w;
    w.addNote(0, 0, 60, 100);
    w.patchBank = bankOf({patch(0)});
    std::vector<uint8_t> trailing = w.write();
    trailing.push_back(0);
    // Shortened only after the first write, so the trailing-byte image keeps its full global block
    // and fails for its own reason. This one drops from 22 bytes to 21.
    w.globalBlock.pop_back();
    const std::vector<uint8_t> shortGlobals = w.write();
    const struct {
        std::vector<uint8_t> image;
        std::string expected;
    } cases[] = {
        {trailing, "x.img: cannot unpack: 1 bytes after the text block"},
        {shortGlobals, "x.img: cannot unpack: the global block is 21 bytes; song.toml holds exactly 22"},
    };
    for (const auto& c : cases) {
        try {
            songFromImage(c.image, "x.img");
            // ADD_FAILURE lets the remaining case run, where FAIL would leave the test.
            ADD_FAILURE() << "accepted: " << c.expected;
        } catch (const ToolError& e) {
            EXPECT_EQ(std::string(e.what()), c.expected);
        }
    }
    // No patch bank at all is a song without programs.
    EXPECT_TRUE(songFromImage(ImageWriter().write(), "x.img").patches.empty());
}

TEST(Pack, ADirectoryInPlaceOfAFileIsNamed) {
    TempDir dir("pack");
    unpackTo(fixtureSong(), dir.path);
    const fs::path song = dir.path / "song.toml";
    fs::create_directories(dir.path / "sub");
    struct Case {
        std::string songText;  // empty: song.toml itself is given as a directory
        std::string expected;
    };
    // The song, MIDI and patch paths are each tried with a directory. In the patch cases the MIDI
    // file is valid, so reading gets as far as the patches. The last case shows that a missing
    // file is reported differently from a directory.
    const Case cases[] = {
        {"", (dir.path / "sub").string() + ": is a directory"},
        {"midi = \"\"\npatches = \"patches.toml\"\n", dir.path.string() + "/: is a directory"},
        {"midi = \"song.mid\"\npatches = \"sub\"\n", (dir.path / "sub").string() + ": is a directory"},
        {"midi = \"song.mid\"\npatches = \"none.toml\"\n", (dir.path / "none.toml").string() + ": cannot open"},
    };
    for (const Case& c : cases) {
        std::string path = (dir.path / "sub").string();
        if (!c.songText.empty()) {
            // Overwrites the song.toml of the turn before, so the cases share one directory
            // without affecting each other.
            writeFileAtomically(song.string(), c.songText);
            path = song.string();
        }
        std::string error;
        PackReport report;
        try {
            readSongSource(path, report);
        } catch (const ToolError& e) {
            error = e.what();
        }
        EXPECT_EQ(error.rfind(c.expected, 0), 0u) << c.songText << "-> " << error;
    }
}

TEST(PatchFile, NamesDefaultsAndErrors) {
    const std::vector<PatchData> p = parsePatchText(R"(
[[patch]]
program = 0
[patch.osc1]
mode = "noise"
ring = true
[patch.shaper]
mode = "overdrive"
[patch.lfo2]
shape = "sample-and-hold"
[[patch.route]]
source = "lfo1"
destination = "shaper.cutoff"
amount = 80
)",
                                                    "p.toml");
    ASSERT_EQ(p.size(), 1u);
    // Names become their position in the list of modes: "noise" is 4 here, and "sample-and-hold"
    // below is also 4, the last of the LFO shapes 0 to 4.
    EXPECT_EQ(p[0].params[2], 4);
    EXPECT_EQ(p[0].params[3], 1);
    // Slot 30 depends on the shaper mode: in overdrive it is the level, in a low-pass it is the
    // cutoff, as in the fixture above. So the default follows the mode, and a key of another mode
    // is refused as not applying.
    EXPECT_EQ(p[0].params[30], 128);  // overdrive level default
    EXPECT_EQ(p[0].params[31], 64);   // no bias
    EXPECT_EQ(p[0].params[51], 4);
    EXPECT_EQ(p[0].params[7], 128);   // level default
    ASSERT_EQ(p[0].routes.size(), 1u);
    EXPECT_EQ(p[0].routes[0].source, 10);
    // The route's "shaper.cutoff" resolves to slot 30 although the shaper is in overdrive: a
    // destination names the slot, whatever the mode makes of it.
    EXPECT_EQ(p[0].routes[0].destination, 30);

    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"[[patch]]\nprogram = 0\n[patch.osc1]\nwaveform = 3\n", "p.toml, line 4, key patch[program 0].osc1.waveform: unknown"},
        {"[[patch]]\nprogram = 0\n[patch.env1]\nattack = 300\n", "p.toml, line 4, key patch[program 0].env1.attack: 300 is out of range (0 to 128)"},
        // Each parameter's own range: values on the 0 to 128 scale, switches,
        // and modes by their count, also when given as numbers.
        {"[[patch]]\nprogram = 0\n[patch.filter1]\ncutoff = 132\n", "line 4, key patch[program 0].filter1.cutoff: 132 is out of range (0 to 128)"},
        {"[[patch]]\nprogram = 0\n[patch.osc2]\nring = 2\n", "line 4, key patch[program 0].osc2.ring: 2 is out of range (0 to 1)"},
        {"[[patch]]\nprogram = 0\n[patch.osc3]\nmode = 8\n", "line 4, key patch[program 0].osc3.mode: 8 is out of range (0 to 7)"},
        {"[[patch]]\nprogram = 0\n[patch.channel_shaper]\nmode = 10\n", "key patch[program 0].channel_shaper.mode: 10 is out of range (0 to 9)"},
        {"[[patch]]\nprogram = 0\n[patch.lfo1]\nshape = 5\n", "key patch[program 0].lfo1.shape: 5 is out of range (0 to 4)"},
        {"[[patch]]\nprogram = 0\n[patch.compressor]\ndetector = 3\n", "key patch[program 0].compressor.detector: 3 is out of range (0 to 2)"},
        {"[[patch]]\nprogram = 0\n[patch.shaper]\nmode = \"bitcrush\"\nmask = 129\n", "key patch[program 0].shaper.mask: 129 is out of range (0 to 128)"},
        {"[[patch]]\nprogram = 0\n[[patch]]\nprogram = 0\n", "p.toml, line 4, key patch.program: program 0 given twice"},
        {"[[patch]]\nprogram = 0\n[patch.filter1]\nmode = \"lopass\"\n", "p.toml, line 4, key patch[program 0].filter1.mode: unknown name"},
        {"[[patch]]\nprogram = 0\n[patch.shaper]\nmode = \"clip\"\ncutoff = 3\n", "line 5, key patch[program 0].shaper.cutoff: does not apply"},
        {"[[patch]]\nprogram = 1\n", "programs must run 0, 1, 2"},
        {"[[patch]]\nprogram = 0\n[patch.voice]\npan = 12.5\n", "line 4, key patch[program 0].voice.pan: must be a whole number"},
    };
    for (const Case& c : cases) {
        std::string error;
        try {
            parsePatchText(c.text, "p.toml");
        } catch (const ToolError& e) {
            error = e.what();
        }
        // Searched anywhere in the message, since some expectations leave out the file name or the
        // line. An accepted text leaves the error empty and fails as well.
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.text << "-> " << error;
    }
}

TEST(PatchFile, GlobalValuesHaveTheirRanges) {
    std::string error;
    try {
        // The parser gets no file name here, so the "song.toml" in the error comes from the second
        // argument. The valid reverb time comes first, which shows that the error points at the
        // bad value's own line, 4.
        readGlobals(toml::parse("[reverb]\ntime = 40\n[delay]\nfeedback = 200\n"), "song.toml", {});
    } catch (const ToolError& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "song.toml, line 4, key delay.feedback: 200 is out of range (0 to 128)");
}

}  // namespace
