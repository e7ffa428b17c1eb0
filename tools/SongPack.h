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
    std::array<uint8_t, kGlobalParams> globals = defaultGlobals();
    std::vector<PatchData> patches;
    std::vector<std::string> texts;
    uint32_t lengthMs = 0;
    std::vector<std::string> inputs;  // the files read: song.toml, the MIDI file, patches.toml
};

// The image of a song, or ToolError naming what the image cannot hold or play.
std::vector<uint8_t> buildImage(const SongSource& song);

// The MIDI file's part of a song: division, tempo track and channel events.
// Warnings (skipped events, events out of the image's order) go to warnings.
void songFromMidi(const MidiFile& midi, SongSource& song, std::vector<std::string>& warnings);
MidiFile midiFromSong(const SongSource& song);

// Reads song.toml and the files it names.
SongSource readSongSource(const std::string& songPath, std::vector<std::string>& warnings);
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
