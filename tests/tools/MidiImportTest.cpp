// What pack makes of MIDI files as sequencers write them: song.toml's channel
// map, programs, controller map and key splits, the sustain pedal, and the
// warnings for what is dropped or not heard.
#include <gtest/gtest.h>

#include "tools/ToolError.h"
#include "tools/InputFile.h"
#include "tools/MidiImport.h"

namespace {

// Runs hand-written event lists through the MIDI import in memory and checks the events that land
// on each image channel and the warnings in the report. midiOf turns the lists into a MidiFile,
// mappingOf reads a song.toml text, and pack joins both with a bank of default patches. Channel
// numbers need care: MIDI channels count from 1 in song.toml and in messages, while status bytes
// and image channels count from 0, so 0xC3 is a program change on MIDI channel 4, whose usual
// image channel is 3.
struct Ev {
    // Absolute time from the start of the song, not a delta. midiOf keeps the list's order and
    // does not sort, so the order of events on one tick is the order in the track.
    uint32_t tick;
    // The status byte includes the channel in its low four bits. The other two become data[0] and
    // data[1]; messages with one data byte, such as program changes, leave the second at 0.
    uint8_t status, a, b;
};

// A format 1 file with one track per list.
MidiFile midiOf(const std::vector<std::vector<Ev>>& tracks) {
    MidiFile midi;
    midi.division = 96;
    for (const auto& list : tracks) {
        // The reference stays valid because no other track is added until this one is filled.
        MidiTrack& t = midi.tracks.emplace_back();
        for (const Ev& e : list) {
            MidiEvent m;
            m.tick = e.tick;
            m.status = e.status;
            m.data[0] = e.a;
            m.data[1] = e.b;
            t.events.push_back(m);
        }
    }
    return midi;
}

MidiMapping mappingOf(const std::string& songToml) {
    return readMidiMapping(toml::parse(std::string_view(songToml), std::string_view("song.toml")), "song.toml");
}

struct Packed {
    SongSource song;
    PackReport report;
};

// Texts and patches go in before songFromMidi runs, because its warnings depend on them: notes on
// image channel 15 are reported as unheard when there are no texts. An empty songToml gives the
// default mapping.
Packed pack(const MidiFile& midi, const std::string& songToml = "", std::vector<std::string> texts = {}) {
    Packed p;
    p.song.texts = std::move(texts);
    p.song.patches.assign(8, defaultPatch());
    // Programs are numbered 0 to 7 by position. buildImage refuses a program change to a patch the
    // bank lacks, and the highest program that reaches the events in these tests is 6.
    for (int i = 0; i < 8; ++i) p.song.patches[size_t(i)].program = i;
    songFromMidi(midi, mappingOf(songToml), p.song, p.report);
    return p;
}

std::string allWarnings(const PackReport& r) {
    std::string s;
    for (const std::string& w : r.warnings) s += w + "\n";
    return s;
}

std::vector<uint32_t> ticks(const std::vector<ImageEvent>& list) {
    std::vector<uint32_t> t;
    for (const ImageEvent& e : list) t.push_back(e.tick);
    return t;
}

TEST(MidiImport, SetupOnChannelsWithoutNotesIsDroppedWithOneWarningEach) {
    // MIDI channel 4 sets a program, volume and pan and never plays; MIDI
    // channel 6 only sets its volume; MIDI channel 1 plays.
    const Packed p = pack(midiOf({{{0, 0xC3, 5, 0}, {0, 0xB3, 7, 100}, {0, 0xB3, 10, 30}, {0, 0xB5, 7, 90}},
                                  {{0, 0x90, 60, 100}, {96, 0x80, 60, 0}}}));
    // One warning for each silent channel, however many events it loses, and in channel order.
    ASSERT_EQ(p.report.warnings.size(), 2u) << allWarnings(p.report);
    EXPECT_EQ(p.report.warnings[0].rfind("MIDI channel 4 plays no notes", 0), 0u) << p.report.warnings[0];
    EXPECT_NE(p.report.warnings[0].find("dropped its 1 program change, 2 controller events (7, 10)"), std::string::npos)
        << p.report.warnings[0];
    EXPECT_EQ(p.report.warnings[1].rfind("MIDI channel 6 plays no notes", 0), 0u) << p.report.warnings[1];
    for (int k = 0; k < kArraysPerChannel; ++k) EXPECT_TRUE(p.song.events[3][k].empty());
    // buildImage refuses events on a channel without notes, so this passes only because the import
    // dropped them.
    EXPECT_NO_THROW(buildImage(p.song));
}

TEST(MidiImport, SkippedEventsAreNamedByKindAndBendsAreCounted) {
    MidiFile midi = midiOf({{{0, 0x90, 60, 100}, {0, 0xB0, 10, 1},  {0, 0xB0, 11, 2}, {0, 0xB0, 0, 3},
                             {0, 0xB0, 32, 0},   {0, 0xB0, 91, 40}, {0, 0xA0, 60, 9}, {0, 0xD0, 9, 0},
                             {5, 0xE0, 0, 70},   {9, 0xE0, 0, 64},  {48, 0x80, 60, 0}}});
    midi.tracks[0].addMeta(1, 0x01, {'h', 'i'});  // a text event
    // System exclusive events are only counted, never stored as events, so the test sets the
    // counter by hand.
    midi.skippedSysex = 1;
    const Packed p = pack(midi);
    ASSERT_EQ(p.report.warnings.size(), 1u) << allWarnings(p.report);
    // The kinds add up to 9: controllers 0 and 32 are the two bank selects, controller 91 is the
    // other controller, and key pressure (0xA0) and channel pressure (0xD0) are counted together.
    EXPECT_EQ(p.report.warnings[0].rfind("skipped 9 MIDI events the image does not hold: 1 pan, 1 expression, "
                                         "2 bank select, 1 other controllers, 2 pressure, 1 system exclusive, "
                                         "1 other meta events",
                                         0),
              0u)
        << p.report.warnings[0];
    // Bends are kept, including the one back to the centre at tick 9, so they are missing from the
    // skipped total and appear in the summary instead.
    EXPECT_EQ(p.song.events[0][kBends].size(), 2u);
    EXPECT_EQ(p.report.bends, 2u);
    EXPECT_NE(packSummary("s.img", 100, p.report).find("2 pitch bends kept in the image but not heard"),
              std::string::npos);
}

TEST(MidiImport, SustainPedalHoldsNoteOffsUntilItsRelease) {
    // Pedal down at 10 and up at 40: key 60 released at 20 sounds to 40; key
    // 62 released at 15 and struck again at 30 is released at 30 first; key 64
    // is released at 50 after the pedal, as written. A second press at 60
    // holds key 65 to the song's last event at 90.
    const MidiFile midi = midiOf({{{0, 0x90, 60, 100},  {0, 0x90, 62, 100}, {0, 0x90, 64, 100}, {10, 0xB0, 64, 127},
                                   {15, 0x80, 62, 0},   {20, 0x90, 60, 0},  {30, 0x90, 62, 90}, {40, 0xB0, 64, 0},
                                   {50, 0x80, 64, 0},   {55, 0x80, 62, 0},  {58, 0x90, 65, 80}, {60, 0xB0, 64, 100},
                                   {70, 0x80, 65, 0},   {90, 0xB0, 7, 100}}});
    struct Note {
        uint32_t tick;
        uint8_t key, velocity;
    };
    // The order within a tick counts: at 30 the held note-off of key 62 must come before its new
    // note-on, or the off would end the note just struck.
    const std::vector<Note> held = {{0, 60, 100}, {0, 62, 100}, {0, 64, 100}, {30, 62, 0}, {30, 62, 90},
                                    {40, 60, 0},  {50, 64, 0},  {55, 62, 0},  {58, 65, 80}, {90, 65, 0}};
    const Packed p = pack(midi);
    const std::vector<ImageEvent>& notes = p.song.events[0][kNotes];
    ASSERT_EQ(notes.size(), held.size());
    for (size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(notes[i].tick, held[i].tick) << i;
        EXPECT_EQ(notes[i].value, held[i].key) << i;
        EXPECT_EQ(notes[i].value2, held[i].velocity) << i;
    }
    // The three moves are key 62 from 15 to 30, key 60 from 20 to 40 and key 65 from 70 to 90. The
    // note-offs at 50 and 55 come while the pedal is up and stay where they are.
    EXPECT_EQ(p.report.movedNoteOffs, 3u);
    // Pedal events that were applied are not reported as skipped.
    EXPECT_TRUE(p.report.warnings.empty()) << allWarnings(p.report);
    EXPECT_NE(packSummary("s.img", 100, p.report).find("the sustain pedal held 3 note-offs"), std::string::npos);

    const Packed asWritten = pack(midi, "sustain_pedal = \"ignore\"\n");
    // With "ignore" all ten note events keep their written ticks, and the three pedal events at
    // 10, 40 and 60 are counted as skipped.
    EXPECT_EQ(ticks(asWritten.song.events[0][kNotes]), (std::vector<uint32_t>{0, 0, 0, 15, 20, 30, 50, 55, 58, 70}));
    EXPECT_EQ(asWritten.report.movedNoteOffs, 0u);
    EXPECT_NE(allWarnings(asWritten.report).find("3 sustain"), std::string::npos) << allWarnings(asWritten.report);
}

TEST(MidiImport, ChannelMapProgramsAndControllerMap) {
    // MIDI channel 16 plays a bass with expression and a program change;
    // song.toml moves it to image channel 4 with program 6, and maps
    // expression onto controller 7 and pan onto controller 6.
    const MidiFile midi = midiOf({{{0, 0xCF, 2, 0},
                                   {0, 0xBF, 11, 90},
                                   {0, 0xBF, 10, 20},
                                   {0, 0xBF, 7, 127},
                                   {0, 0x9F, 40, 100},
                                   {48, 0x8F, 40, 0}}});
    // The three tables use different numbering. [channels] maps a MIDI channel, 1 to 16, to an
    // image channel, 0 to 15; [programs] is keyed by image channel; [controllers] maps a MIDI
    // controller to an image controller, 1 to 7, or to 0 to drop it.
    const Packed p = pack(midi, "[channels]\n16 = 4\n[programs]\n4 = 6\n[controllers]\n11 = 7\n10 = 6\n7 = 0\n");
    EXPECT_TRUE(p.song.events[15][kNotes].empty());
    ASSERT_EQ(p.song.events[4][kNotes].size(), 2u);
    ASSERT_EQ(p.song.events[4][kPrograms].size(), 1u);  // the file's program 2 gives way to song.toml's
    EXPECT_EQ(p.song.events[4][kPrograms][0].value, 6);
    // kController1 is controller 1's array, so + 6 is controller 7. It holds the expression value
    // 90 alone: the file's own volume, 127, is dropped by "7 = 0" and must not mix in.
    ASSERT_EQ(p.song.events[4][kController1 + 6].size(), 1u);
    EXPECT_EQ(p.song.events[4][kController1 + 6][0].value, 90);
    ASSERT_EQ(p.song.events[4][kController1 + 5].size(), 1u);
    EXPECT_EQ(p.song.events[4][kController1 + 5][0].value, 20);
    // The volume event dropped by the map still shows up in the skipped count.
    EXPECT_NE(allWarnings(p.report).find("1 other controllers"), std::string::npos) << allWarnings(p.report);
    // The image channel is named only where it differs from the usual one, which is the MIDI
    // channel minus 1.
    EXPECT_EQ(eventPlace(p.song, 4, kNotes, 48), "MIDI channel 16 (image channel 4) note at tick 48");
    EXPECT_EQ(eventPlace(p.song, 0, kNotes, 48), "MIDI channel 1 note at tick 48");
    EXPECT_NO_THROW(buildImage(p.song));

    // Without the map channel 16 is silent without texts, and pack says how
    // to move it: to the first channel that plays nothing.
    const MidiFile twoParts = midiOf({{{0, 0x90, 60, 100}, {0, 0x9F, 40, 100}, {48, 0x80, 60, 0}, {48, 0x8F, 40, 0}}});
    const std::string warning = allWarnings(pack(twoParts).report);
    EXPECT_NE(warning.find("MIDI channel 16 note at tick 0: image channel 15 sings the phoneme texts, and song.toml has "
                           "none, so its 2 notes are not heard"),
              std::string::npos)
        << warning;
    // Image channel 0 is taken by MIDI channel 1, so the first free one is 1.
    EXPECT_NE(warning.find("[channels] 16 = 1"), std::string::npos) << warning;
    // With a text to sing, the same notes on image channel 15 are no longer reported.
    EXPECT_TRUE(pack(twoParts, "", {"!hEH_lOW "}).report.warnings.empty());
    // A program for a channel that plays nothing: likely MIDI channel 1 meant.
    EXPECT_NE(allWarnings(pack(twoParts, "[programs]\n1 = 2\n", {"!hEH_lOW "}).report)
                  .find("[programs] gives image channel 1 program 2, but no notes play there"),
              std::string::npos);

    try {
        // The map sends MIDI channel 16 to the image channel MIDI channel 1 already plays on. Two
        // parts are never merged; the import throws instead.
        pack(twoParts, "[channels]\n16 = 0\n");
        FAIL() << "two parts on one channel";
    } catch (const ToolError& e) {
        EXPECT_NE(std::string(e.what()).find("MIDI channel 1 and MIDI channel 16 both play notes on image channel 0"),
                  std::string::npos)
            << e.what();
    }
}

TEST(MidiImport, DrumChannelSplitsOntoChannelsWithTheirOwnPrograms) {
    // General MIDI drums on MIDI channel 10: kick 36, snare 38, closed and
    // open hats 42 and 46 with a tom 45 between them, a crash 49. Volume
    // reaches every channel the kit plays on.
    const MidiFile midi = midiOf({{{0, 0xB9, 7, 100},
                                   {0, 0x99, 36, 120},
                                   {0, 0x99, 42, 80},
                                   {10, 0x89, 36, 0},
                                   {10, 0x89, 42, 0},
                                   {24, 0x99, 38, 110},
                                   {24, 0x99, 45, 90},
                                   {24, 0x99, 46, 70},
                                   {34, 0x89, 38, 0},
                                   {34, 0x89, 45, 0},
                                   {34, 0x89, 46, 0},
                                   {48, 0x99, 49, 100},
                                   {90, 0x89, 49, 0}}});
    // Keys 42 and 46 need two splits, because one from 42 to 46 would take the tom at 45 as well.
    // Both may name image channel 13 since they split the same MIDI channel, and only the first
    // gives a program.
    const std::string splits = R"(
[[split]]
midi_channel = 10
low_key = 35
high_key = 36
channel = 11
program = 3
[[split]]
midi_channel = 10
low_key = 38
high_key = 40
channel = 12
program = 4
[[split]]
midi_channel = 10
low_key = 42
high_key = 42
channel = 13
program = 5
[[split]]
midi_channel = 10
low_key = 46
high_key = 46
channel = 13
)";
    const Packed p = pack(midi, splits);
    struct Expect {
        int channel;
        std::vector<uint8_t> keys;
        int program;  // -1: none, the MIDI channel's own
    };
    // Each key appears twice, for its note-on and its note-off. Keys outside every split, 45 and
    // 49, stay on image channel 9, the usual place of MIDI channel 10.
    const Expect expected[] = {{11, {36, 36}, 3}, {12, {38, 38}, 4}, {13, {42, 42, 46, 46}, 5}, {9, {45, 45, 49, 49}, -1}};
    for (const Expect& x : expected) {
        std::vector<uint8_t> keys;
        for (const ImageEvent& e : p.song.events[x.channel][kNotes]) keys.push_back(e.value);
        EXPECT_EQ(keys, x.keys) << "channel " << x.channel;
        EXPECT_EQ(p.song.events[x.channel][kPrograms].size(), x.program < 0 ? 0u : 1u) << "channel " << x.channel;
        if (x.program >= 0) {
            EXPECT_EQ(p.song.events[x.channel][kPrograms][0].value, x.program);
        }
        // The single volume event of the MIDI channel is copied to each of the four image
        // channels, so the whole kit follows it.
        ASSERT_EQ(p.song.events[x.channel][kController1 + 6].size(), 1u) << "channel " << x.channel;
        // Counted from 0, so 9 is MIDI channel 10: split channels remember the MIDI channel they
        // came from.
        EXPECT_EQ(p.song.midiChannel[size_t(x.channel)], 9);
    }
    const std::vector<uint8_t> image = buildImage(p.song);
    // Decoding the image and building it again must give the same bytes, so the split layout
    // survives unpacking.
    EXPECT_EQ(buildImage(songFromImage(image, "drums.img")), image);

    struct Bad {
        std::string toml;
        const char* expected;
    };
    const Bad bad[] = {
        {"[[split]]\nmidi_channel = 10\nlow_key = 30\nhigh_key = 40\nchannel = 11\n"
         "[[split]]\nmidi_channel = 10\nlow_key = 40\nhigh_key = 41\nchannel = 12\n",
         "song.toml, line 6, key split: keys 40 to 41 overlap another split of MIDI channel 10"},
        {"[[split]]\nmidi_channel = 10\nchannel = 11\n[[split]]\nmidi_channel = 11\nchannel = 11\n",
         "key split: image channel 11 already plays a split of MIDI channel 10"},
        {"[[split]]\nmidi_channel = 10\nhigh_key = 128\nchannel = 11\n", "key split.high_key: must be a whole number 0 to 127"},
        {"[[split]]\nmidi_channel = 10\n", "key split: a split needs channel"},
        {"[channels]\n17 = 3\n", "key channels.17: the key must be a number 1 to 16"},
        {"[channels]\n3 = 16\n", "key channels.3: must be a whole number 0 to 15"},
        {"[programs]\n2 = 128\n", "key programs.2: must be a whole number 0 to 127"},
        {"[controllers]\n11 = 8\n", "key controllers.11: must be a whole number 0 to 7"},
        {"[controllers]\n64 = 1\n", "key controllers.64: controller 64 is the sustain pedal"},
        {"sustain_pedal = \"lift\"\n", "key sustain_pedal: must be \"hold\" or \"ignore\""},
    };
    for (const Bad& b : bad) {
        std::string error;
        try {
            // Reading the mapping alone must throw, before there is any MIDI file to apply it to.
            mappingOf(b.toml);
        } catch (const ToolError& e) {
            error = e.what();
        }
        EXPECT_NE(error.find(b.expected), std::string::npos) << b.toml << "-> " << error;
    }
    // The kit's own channel may also take a split's channel's notes: no
    // other MIDI channel may.
    const MidiFile withBass = midiOf({{{0, 0x99, 36, 100}, {0, 0x9B, 30, 100}, {9, 0x89, 36, 0}, {9, 0x8B, 30, 0}}});
    EXPECT_THROW(pack(withBass, splits), ToolError);
}

TEST(MidiImport, TheDocumentedDrumSplitReads) {
    const std::string doc = readWholeFile(std::string(TUNEPACK_SOURCE_DIR) + "/docs/song.md");
    const size_t start = doc.find("```toml\nmidi = \"groove.mid\"");
    ASSERT_NE(start, std::string::npos);
    // The search starts 7 characters on, past the opening fence and its "toml", or it would find
    // that fence again. The text itself starts one further, after the line break.
    const size_t end = doc.find("```", start + 7);
    const MidiMapping m = mappingOf(doc.substr(start + 8, end - start - 8));
    EXPECT_EQ(m.channel[15], 10);
    EXPECT_EQ(m.splits.size(), 5u);
    EXPECT_EQ(m.program[11], 4);
    EXPECT_EQ(m.controller[11], 5);
}

TEST(MidiImport, EventsOutOfThePlayersOrderOnATickAreWarned) {
    // The program change follows the note-on in the track, though both are at tick 0.
    const Packed p = pack(midiOf({{{0, 0x92, 60, 100}, {0, 0xC2, 1, 0}, {20, 0x82, 60, 0}}}));
    ASSERT_EQ(p.report.warnings.size(), 1u) << allWarnings(p.report);
    EXPECT_NE(p.report.warnings[0].find("first: MIDI channel 3 program change at tick 0"), std::string::npos)
        << p.report.warnings[0];
    ASSERT_EQ(p.song.events[2][kNotes].size(), 2u);
    EXPECT_EQ(p.song.events[2][kNotes][1].value2, 0);  // note off: velocity 0
    // A file without a tempo event leaves the list empty; the import adds no default.
    EXPECT_TRUE(p.song.tempo.empty());
}

}  // namespace
