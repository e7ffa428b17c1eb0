#include "tools/Commands.h"

// Least body until the command is built.
void addPackCommand(CLI::App& app) {
    CLI::App* cmd = app.add_subcommand("pack", "(not built yet)");
    cmd->allow_extras();
    cmd->callback([] { throw ToolError("pack: not built yet"); });
}
