// The MIDI reader over hand-made files.
#include <gtest/gtest.h>

#include "tools/Commands.h"
#include "tools/MidiFile.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds Standard MIDI Files byte by byte, parses them and checks the events, the warnings or the
// exact start of the error text. The helpers nest: each event list becomes a track chunk, and the
// chunks follow a header that counts them. That fixes the offsets the tests expect: the header
// fills bytes 0 to 13, the first chunk starts at byte 14 and its first event at byte 22. The
// bodies hold raw delta times, so each expected tick is a running sum of them.
Bytes header(uint16_t format, uint16_t tracks, uint16_t division) {
    return {'M', 'T', 'h', 'd', 0, 0, 0, 6, uint8_t(format >> 8), uint8_t(format), uint8_t(tracks >> 8),
            uint8_t(tracks), uint8_t(division >> 8), uint8_t(division)};
}

Bytes track(const Bytes& body) {
    // Only the low 16 bits of the length are written, so a body must stay below 65536 bytes.
    // Nothing is appended either: a body that should end with an end-of-track event brings its
    // own.
    Bytes out = {'M', 'T', 'r', 'k', 0, 0, uint8_t(body.size() >> 8), uint8_t(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes file(uint16_t format, uint16_t division, const std::vector<Bytes>& tracks) {
    // The header's track count comes from the list, so an empty list makes a file that announces 0
    // tracks.
    Bytes out = header(format, uint16_t(tracks.size()), division);
    for (const Bytes& t : tracks) {
        const Bytes chunk = track(t);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

std::string errorOf(const Bytes& bytes) {
    try {
        parseMidiFile(bytes, "t.mid");
    } catch (const ToolError& e) {
        return e.what();
    }
    // An accepted file gives an empty string, which matches none of the expected prefixes, so a
    // missing error fails the test too.
    return "";
}

TEST(MidiFile, RunningStatusMetaBetweenNotesAndNoteOffForms) {
    // Note on 60, then by running status note 64 and note 60 off (velocity 0);
    // a text meta event cancels running status; then a note off message.
    const Bytes body = {0x00, 0x90, 60, 100, 0x10, 64, 90, 0x10, 60, 0,
                        0x00, 0xFF, 0x01, 0x02, 'h', 'i',
                        0x20, 0x80, 64, 0x40, 0x00, 0xFF, 0x2F, 0x00};
    const MidiFile m = parseMidiFile(file(0, 96, {body}), "t.mid");
    ASSERT_EQ(m.tracks.size(), 1u);
    const auto& ev = m.tracks[0].events;
    // Five events from six in the body: the end-of-track event closes the track and is not stored.
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(m.division, 96);
    EXPECT_EQ(ev[1].status, 0x90);
    EXPECT_EQ(ev[1].data[0], 64);
    EXPECT_EQ(ev[1].tick, 16u);
    // The note-on with velocity 0 is kept as written; the reader does not turn it into a note-off.
    EXPECT_EQ(ev[2].data[1], 0);
    EXPECT_EQ(ev[2].tick, 32u);
    EXPECT_EQ(ev[3].status, kMidiMeta);
    EXPECT_EQ(ev[4].status, 0x80);
    EXPECT_EQ(ev[4].tick, 64u);
}

TEST(MidiFile, RunningStatusAcrossMetaAndSysexIsReadWithOneWarning) {
    // Strictly invalid, but common: a note on, a text event, then data bytes
    // meant for the note on's status; then a system exclusive event and more.
    const Bytes body = {0x00, 0x90, 60, 100, 0x00, 0xFF, 0x01, 0x00, 0x10, 60, 0,
                        0x00, 0xF0, 0x01, 0xF7, 0x00, 62, 64, 0x00, 0xFF, 0x2F, 0x00};
    const MidiFile m = parseMidiFile(file(0, 96, {body}), "t.mid");
    const auto& ev = m.tracks[0].events;
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[2].status, 0x90);
    EXPECT_EQ(ev[2].tick, 16u);
    EXPECT_EQ(ev[3].status, 0x90);
    EXPECT_EQ(ev[3].data[0], 62);
    ASSERT_EQ(m.warnings.size(), 1u);
    // The body starts at byte 22, so the first stray data byte, the 60 after delta 0x10, is byte
    // 31. The warning gives that first place and counts both events.
    EXPECT_EQ(m.warnings[0].rfind("t.mid, byte 31: a data byte right after a meta", 0), 0u) << m.warnings[0];
    EXPECT_NE(m.warnings[0].find("2 such events"), std::string::npos) << m.warnings[0];
    EXPECT_EQ(m.skippedSysex, 1u);
}

TEST(MidiFile, FormatOneWithTempoTrackAndWriterRoundTrip) {
    const Bytes tempo = {0x00, 0xFF, 0x51, 0x03, 0x05, 0xAB, 0x3F, 0x00, 0xFF, 0x58, 0x04, 3, 2, 24, 8,
                         0x00, 0xFF, 0x2F, 0x00};
    // 0x81 occurs twice with different meanings: first as the high byte of a delta, 1 * 128 + 0 =
    // 128 ticks, then after delta 0x60 as a note-off status on MIDI channel 2, at tick 128 + 96 =
    // 224.
    const Bytes notes = {0x81, 0x00, 0x91, 48, 80, 0x60, 0x81, 48, 0, 0x00, 0xFF, 0x2F, 0x00};
    const MidiFile m = parseMidiFile(file(1, 480, {tempo, notes}), "t.mid");
    ASSERT_EQ(m.tracks.size(), 2u);
    EXPECT_EQ(m.tracks[0].metaOf(m.tracks[0].events[0]), (Bytes{0x05, 0xAB, 0x3F}));
    EXPECT_EQ(m.tracks[1].events[0].tick, 128u);  // two-byte delta 0x81 0x00
    EXPECT_EQ(m.tracks[1].events[1].tick, 224u);

    const MidiFile again = parseMidiFile(writeMidiFile(m), "w.mid");
    ASSERT_EQ(again.tracks.size(), 2u);
    for (size_t t = 0; t < 2; ++t) {
        ASSERT_EQ(again.tracks[t].events.size(), m.tracks[t].events.size());
        for (size_t i = 0; i < m.tracks[t].events.size(); ++i) {
            EXPECT_EQ(again.tracks[t].events[i].tick, m.tracks[t].events[i].tick);
            EXPECT_EQ(again.tracks[t].events[i].status, m.tracks[t].events[i].status);
            EXPECT_EQ(again.tracks[t].events[i].data[1], m.tracks[t].events[i].data[1]);
            if (m.tracks[t].events[i].status == kMidiMeta) {
                EXPECT_EQ(again.tracks[t].metaOf(again.tracks[t].events[i]), m.tracks[t].metaOf(m.tracks[t].events[i]));
            }
        }
    }
}

TEST(MidiFile, ErrorsNameTheFileAndTheByteOffset) {
    struct Case {
        const char* what;
        Bytes bytes;
        const char* expected;
    };
    // The body is bytes 22 to 24, so the missing second data byte would be byte 25, the offset the
    // error gives.
    const Bytes truncated = file(0, 96, {{0x00, 0x90, 60}});
    Bytes overlong = file(0, 96, {{0x00, 0x90, 60, 100}});
    overlong[14 + 7] = 40;  // the track announces 40 bytes
    // Sixteen text events 2^28 - 1 ticks apart, then a note on 16 ticks later:
    // at tick 2^32, which 32 bits would wrap to 0.
    Bytes pastLastTick;
    for (int i = 0; i < 16; ++i) pastLastTick.insert(pastLastTick.end(), {0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x01, 0x00});
    pastLastTick.insert(pastLastTick.end(), {0x10, 0x90, 60, 100});
    pastLastTick = file(0, 96, {pastLastTick});
    // Header errors point at their field: format at byte 8, track count at 10, division at 12. A
    // variable-length number may take four bytes at most, so a fourth byte with its top bit set is
    // already wrong, and the error points at the number's start. The late note follows 16 events
    // of 7 bytes: 22 + 112 = 134.
    const std::vector<Case> cases = {
        {"SMPTE division", file(0, 0xE728, {{0x00, 0xFF, 0x2F, 0x00}}), "t.mid, byte 12: SMPTE"},
        {"truncated event", truncated, "t.mid, byte 25: truncated channel message"},
        {"truncated chunk", overlong, "t.mid, byte 14: truncated chunk"},
        {"bad variable-length number", file(0, 96, {{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x90, 60, 1}}),
         "t.mid, byte 22: bad variable-length number"},
        {"data byte without status", file(0, 96, {{0x00, 60, 100}}), "t.mid, byte 23: data byte without a status"},
        {"not a MIDI file", Bytes{'R', 'I', 'F', 'F'}, "t.mid, byte 0: not a Standard MIDI File"},
        {"format 2", file(2, 96, {{0x00, 0xFF, 0x2F, 0x00}}), "t.mid, byte 8: format 2"},
        {"format 0 without a track", file(0, 96, {}), "t.mid, byte 10: a format 0 file holds exactly one track; this one holds 0"},
        {"a tick past 32 bits", pastLastTick, "t.mid, byte 134: note on at tick 4294967296, past tick 4294967295"},
    };
    for (const Case& c : cases) {
        const std::string error = errorOf(c.bytes);
        EXPECT_EQ(error.rfind(c.expected, 0), 0u) << c.what << ": " << error;
    }
}

}  // namespace
