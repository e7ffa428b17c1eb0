// A song as the commands that play it take it: a song image file, or a
// song's sources (song.toml and the files it names) packed in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SongInput {
    std::vector<uint8_t> image;       // checked by the checked loader
    std::vector<std::string> inputs;  // the files it was made from
    uint32_t lengthMs = 0;            // song.toml's length_ms; 0 for an image
};

// True for a path that names song sources (song.toml) rather than an image.
bool isSongSource(const std::string& path);

// Reads an image file, or packs song.toml in memory (its warnings go to
// warnings); throws ToolError naming the file and the place.
SongInput readSongInput(const std::string& path, std::vector<std::string>& warnings);
