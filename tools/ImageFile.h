// A song image read from a file, or packed from a song's sources, and passed
// through the checked loader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ImageFile {
    std::string path;
    std::vector<uint8_t> bytes;  // the whole file; keep it alive while a player reads it
    uint32_t globalBlockSize = 0;
    uint32_t patchBankSize = 0;
    uint32_t textBlockSize = 0;
};

// Reads the file whole and checks it (a song.toml, by its .toml extension,
// is packed in memory with the files it names first); throws ToolError with a message that
// begins with the path ("song.img: patch bank, byte 812: ...").
ImageFile readImageFile(const std::string& path);
