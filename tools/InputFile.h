// Reading a whole input file for the tool's readers.
#pragma once

#include <string>

// The file's bytes, or ToolError naming the path: missing, unreadable, or a
// directory (which would otherwise read as an empty file or fail with a
// stream error that names nothing).
std::string readWholeFile(const std::string& path);
