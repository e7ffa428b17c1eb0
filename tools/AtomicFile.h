// Files written whole or not at all: the bytes go to a temporary file in the
// target's directory, which is renamed over the target once complete.
#pragma once

#include <string>
#include <vector>

// A new, empty file under a temporary name in the target's directory, with
// the mode a new file gets; fd is -1 (errno set) when it cannot be made.
struct TempFileBeside {
    int fd = -1;
    std::string path;
    std::string dir;
};
TempFileBeside createTempFileBeside(const std::string& target);

// Throws ToolError naming the path when the file cannot be written.
void writeFileAtomically(const std::string& path, const std::string& bytes);
void writeFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes);
