#include "tools/Commands.h"

// Least body until the command is built.
void addInfoCommand(CLI::App& app) {
    CLI::App* cmd = app.add_subcommand("info", "(not built yet)");
    cmd->allow_extras();
    cmd->callback([] { throw ToolError("info: not built yet"); });
}
