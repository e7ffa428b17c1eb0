// How much the tool tells on stderr besides errors and warnings: -q drops the
// progress bar and the summary, -v adds what each command reads and writes.
#pragma once

#include <cstdio>
#include <string>

enum class Verbosity { quiet, normal, verbose };
// Set by main from the options before any command runs.
inline Verbosity toolVerbosity = Verbosity::normal;

// A line on stderr for -v.
inline void verboseNote(const std::string& line) {
    if (toolVerbosity == Verbosity::verbose) std::fprintf(stderr, "tunepack: %s\n", line.c_str());
}
