// Files written whole or not at all: the bytes go to a temporary file in the
// target's directory, which is renamed over the target once complete.
#pragma once

#include <string>
#include <vector>

// Throws ToolError naming the path when the file cannot be written.
void writeFileAtomically(const std::string& path, const std::string& bytes);
void writeFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes);
