// Runs the built tunepack binary with its output caught in a scratch directory.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/support/TempDir.h"
#include "tools/InputFile.h"

struct ToolRun {
    int status;
    std::string out, err;
};

inline ToolRun runTool(const TempDir& dir, const std::string& args) {
    const std::filesystem::path out = dir.path / "stdout", err = dir.path / "stderr";
    const std::string command =
        std::string(TUNEPACK_TOOL) + " " + args + " >" + out.string() + " 2>" + err.string();
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readWholeFile(out.string()), readWholeFile(err.string())};
}
