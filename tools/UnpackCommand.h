// `tunepack unpack` as a function, for the command and for harnesses that run
// it end to end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Writes song.toml, patches.toml and song.mid for the image into dirPath
// (made when missing), replacing files already there only when force is set;
// lengthMs defaults to the last event rounded up to a second, plus one.
// Throws ToolError naming the file; then none of the three has changed.
void unpackImage(const std::string& imagePath, const std::string& dirPath, std::optional<uint32_t> lengthMs, bool force);
