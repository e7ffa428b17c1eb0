// From a Standard MIDI File to a song's channel events: song.toml's channel
// map, key splits, programs and controller map, the sustain pedal, and what
// is dropped or not heard, said in warnings and counted for pack's summary.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "tools/MidiFile.h"
#include "tools/SongPack.h"

constexpr int kMidiChannels = 16;
constexpr int kMidiControllers = 128;
constexpr uint8_t kSustainPedal = 64;

// Keys low to high of one MIDI channel, played on an image channel of their
// own (a drum kit's kick, snares, hats onto channels with drum programs).
struct KeySplit {
    int midiChannel = 0;  // 0..15 (MIDI channel 1..16)
    uint8_t lowKey = 0;
    uint8_t highKey = 127;
    int channel = 0;      // image channel
};

// What song.toml says about the MIDI file. Channels and controllers map to
// themselves, controllers 1 to 7 are kept, and the sustain pedal is held.
struct MidiMapping {
    std::array<int, kMidiChannels> channel{};                           // image channel of each MIDI channel
    std::array<std::optional<uint8_t>, kTrackChannels> program{};      // a fixed program per image channel
    std::array<uint8_t, kMidiControllers> controller{};                // image controller 1..7; 0 skips it
    std::vector<KeySplit> splits;
    bool holdSustain = true;

    MidiMapping();
};

// song.toml's keys sustain_pedal, [channels], [programs], [controllers] and
// [[split]]; throws ToolError "NAME, line L, key K: problem".
MidiMapping readMidiMapping(const toml::table& song, const std::string& name);
// The top-level keys readMidiMapping reads.
extern const std::vector<std::string> kMidiMappingKeys;

// The MIDI file's part of a song: division, tempo track and channel events,
// mapped; song.texts must be set already (channel 15 sings them). Warnings
// and counts go to report; ToolError for what the mapping cannot do.
void songFromMidi(const MidiFile& midi, const MidiMapping& mapping, SongSource& song, PackReport& report);
