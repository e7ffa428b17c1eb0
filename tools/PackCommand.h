// `tunepack pack` as a function, for the command and for harnesses that run
// it end to end.
#pragma once

#include <string>

// Packs song.toml into a song image, and its length in milliseconds into
// lengthPath unless that is empty; warnings and the summary go to stderr.
// Throws ToolError naming the file and the place; nothing is written then.
void packSong(const std::string& songPath, const std::string& imagePath, const std::string& lengthPath);
