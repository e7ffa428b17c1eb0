#include "tools/Commands.h"

// Least body until the command is built.
void addUnpackCommand(CLI::App& app) {
    CLI::App* cmd = app.add_subcommand("unpack", "(not built yet)");
    cmd->allow_extras();
    cmd->callback([] { throw ToolError("unpack: not built yet"); });
}
