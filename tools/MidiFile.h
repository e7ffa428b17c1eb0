// Standard MIDI Files: a reader for formats 0 and 1 with a ticks-per-quarter
// division, and a writer of format 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr uint8_t kMidiMeta = 0xFF;
constexpr uint8_t kMetaTempo = 0x51;
constexpr uint8_t kMetaTimeSignature = 0x58;
constexpr uint8_t kMetaEndOfTrack = 0x2F;

struct MidiEvent {
    uint32_t tick = 0;          // absolute, from the track's start
    uint8_t status = 0;         // 0x80..0xEF for channel messages, kMidiMeta for meta events
    uint8_t data[2] = {0, 0};   // channel message data bytes (one used by 0xC and 0xD)
    uint8_t metaType = 0;
    std::vector<uint8_t> meta;  // meta event payload
    size_t offset = 0;          // byte offset of the event in the file, for messages
};

struct MidiTrack {
    std::vector<MidiEvent> events;
};

struct MidiFile {
    uint16_t format = 1;
    uint16_t division = 480;    // ticks per quarter note
    std::vector<MidiTrack> tracks;
    // Events the reader passed over (system exclusive); callers count them.
    uint32_t skippedSysex = 0;
};

// Throws ToolError "NAME, byte OFFSET: problem" for what it cannot read:
// a missing header, format 2, an SMPTE division, a truncated chunk or event,
// a bad variable-length number, a data byte without a status.
MidiFile parseMidiFile(const std::vector<uint8_t>& bytes, const std::string& name);
MidiFile readMidiFile(const std::string& path);

// Events of each track in the order given (ticks must not decrease); an end
// of track is added. Channel messages are written with running status.
std::vector<uint8_t> writeMidiFile(const MidiFile& file);

// Data bytes that follow a channel status byte.
int midiDataLength(uint8_t status);
