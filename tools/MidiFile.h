// Standard MIDI Files: a reader for formats 0 and 1 with a ticks-per-quarter
// division, and a writer of format 1.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

constexpr uint8_t kMidiMeta = 0xFF;
constexpr uint8_t kMetaTempo = 0x51;
constexpr uint8_t kMetaTimeSignature = 0x58;
constexpr uint8_t kMetaEndOfTrack = 0x2F;

// Pack holds every event of a file at once, millions for a long song, so an
// event is kept to 16 bytes: meta payloads live beside the events.
struct MidiEvent {
    uint32_t tick = 0;          // absolute, from the track's start
    uint32_t offset = 0;        // byte offset of the event in the file, for messages
    uint8_t status = 0;         // 0x80..0xEF for channel messages, kMidiMeta for meta events
    uint8_t data[2] = {0, 0};   // channel message data bytes (one used by 0xC and 0xD)
    uint8_t metaType = 0;
    uint32_t meta = 0;          // meta events: index of the payload in the track's metas
};
static_assert(sizeof(MidiEvent) == 16);

struct MidiTrack {
    std::vector<MidiEvent> events;
    std::vector<std::vector<uint8_t>> metas;

    const std::vector<uint8_t>& metaOf(const MidiEvent& e) const { return metas[e.meta]; }
    void addMeta(uint32_t tick, uint8_t type, std::vector<uint8_t> payload);
};

struct MidiFile {
    uint16_t format = 1;
    uint16_t division = 480;    // ticks per quarter note
    std::vector<MidiTrack> tracks;
    // Events the reader passed over (system exclusive); callers count them.
    uint32_t skippedSysex = 0;
    // What the reader took although it is not strictly valid, each said once,
    // as "NAME, byte OFFSET: what".
    std::vector<std::string> warnings;
};

// The last tick a song image can hold: the player counts ticks in 32 bits.
constexpr uint64_t kLastMidiTick = 0xFFFFFFFFu;

// Throws ToolError "NAME, byte OFFSET: problem" for what it cannot read:
// a missing header, format 2, an SMPTE division, a truncated chunk or event,
// a bad variable-length number, a data byte without a status, an event past
// kLastMidiTick. A data byte right after a meta or system exclusive event is
// read with the running status in force before it, as common players do,
// with a warning.
MidiFile parseMidiFile(std::span<const uint8_t> bytes, const std::string& name);
MidiFile readMidiFile(const std::string& path);

// Events of each track in the order given (ticks must not decrease); an end
// of track is added. Channel messages are written with running status.
std::vector<uint8_t> writeMidiFile(const MidiFile& file);

// Data bytes that follow a channel status byte.
int midiDataLength(uint8_t status);
