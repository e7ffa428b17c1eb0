// Between song sources (song.toml, a Standard MIDI File, patches.toml) and
// song images, both ways.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "player/ImageWriter.h"
#include "tools/MidiFile.h"
#include "tools/PatchFile.h"

constexpr size_t kMaxTexts = 64;

// A song in absolute values, as pack reads it and unpack writes it.
struct SongSource {
    uint32_t ticksPerQuarter = 128;
    std::optional<uint32_t> endTick;
    std::vector<TempoRecord> tempo;
    std::vector<ImageEvent> events[kTrackChannels][kArraysPerChannel];
    std::array<uint8_t, kGlobalParamCount> globals = defaultGlobals();
    std::vector<PatchData> patches;
    std::vector<std::string> texts;
    uint32_t lengthMs = 0;
    // The MIDI channel (0..15) whose notes each image channel plays, for
    // messages: the same channel unless song.toml moved it.
    std::array<uint8_t, kTrackChannels> midiChannel = [] {
        std::array<uint8_t, kTrackChannels> a{};
        for (int c = 0; c < kTrackChannels; ++c) a[size_t(c)] = uint8_t(c);
        return a;
    }();
    std::vector<std::string> inputs;  // the files read: song.toml, the MIDI file, patches.toml
};

// What pack tells besides its errors: warnings, and figures for its summary.
struct PackReport {
    std::vector<std::string> warnings;
    uint64_t notes = 0;
    uint64_t movedNoteOffs = 0;  // held by the sustain pedal past their written tick
    uint64_t bends = 0;          // kept in the image, not heard
};

// "MIDI channel 3 note at tick 96", with "(image channel 5)" after the MIDI
// channel where the image channel differs.
std::string eventPlace(const SongSource& song, int channel, int kind, uint32_t tick);

// The image of a song, or ToolError naming what the image cannot hold or play.
std::vector<uint8_t> buildImage(const SongSource& song);

MidiFile midiFromSong(const SongSource& song);

// Rank of an array in the sequencer's order on one tick: programs,
// controllers 1 to 7, bend, notes.
int tickRank(int kind);

// Pack's closing line: the image, its notes, and what the listener will not
// hear as the MIDI file has it.
std::string packSummary(const std::string& imagePath, size_t imageBytes, const PackReport& report);

// Reads song.toml and the files it names.
SongSource readSongSource(const std::string& songPath, PackReport& report);
// song.toml's texts key (absent: none), and its text form.
std::vector<std::string> readTexts(const toml::table& song, const std::string& name);
std::string writeTextsText(const std::vector<std::string>& texts);
// song.toml's text, naming midiName and patchesName.
std::string writeSongText(const SongSource& song, const std::string& midiName, const std::string& patchesName);

// Decodes an image, refusing what the three files cannot express so that
// packing them gives the same bytes; name is used in messages.
SongSource songFromImage(const std::vector<uint8_t>& image, const std::string& name);

// The song's time up to its last event, in milliseconds.
uint64_t songEventMs(const SongSource& song);
