// The subcommands of `tunepack`; each adds itself to the application.
#pragma once

#include <CLI/CLI.hpp>

// Every command reports failure by throwing ToolError with a message that
// names the file and the place; main prints it and exits 1.
#include "tools/ToolError.h"
// main sets the verbosity from -q and -v before any command runs.
#include "tools/Verbosity.h"

void addInfoCommand(CLI::App& app);
void addEventsCommand(CLI::App& app);
void addRenderCommand(CLI::App& app);
void addPackCommand(CLI::App& app);
void addUnpackCommand(CLI::App& app);
void addPlayCommand(CLI::App& app);
