// The subcommands of `tunepack`; each adds itself to the application.
#pragma once

#include <CLI/CLI.hpp>

// Every command reports failure by throwing ToolError with a message that
// names the file and the place; main prints it and exits 1.
#include <cstdio>
#include <stdexcept>
#include <string>
struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How much the tool tells on stderr besides errors and warnings: -q drops the
// progress bar and the summary, -v adds what each command reads and writes.
// Set by main from the options before any command runs.
enum class Verbosity { quiet, normal, verbose };
inline Verbosity toolVerbosity = Verbosity::normal;

// A line on stderr for -v.
inline void verboseNote(const std::string& line) {
    if (toolVerbosity == Verbosity::verbose) std::fprintf(stderr, "tunepack: %s\n", line.c_str());
}

void addInfoCommand(CLI::App& app);
void addEventsCommand(CLI::App& app);
void addRenderCommand(CLI::App& app);
void addPackCommand(CLI::App& app);
void addUnpackCommand(CLI::App& app);
void addPlayCommand(CLI::App& app);
