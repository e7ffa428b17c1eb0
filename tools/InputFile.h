// Reading a whole input file for the tool's readers.
#pragma once

#include <cstddef>
#include <string>

// No song image, MIDI file or patch file comes near this; the limit keeps an
// endless device (/dev/zero) or a wrong file from eating all memory.
constexpr size_t kMaxInputBytes = size_t(64) << 20;

// The file's bytes, or ToolError naming the path: missing, unreadable, a
// directory (which would otherwise read as an empty file or fail with a
// stream error that names nothing), or larger than kMaxInputBytes.
std::string readWholeFile(const std::string& path);
