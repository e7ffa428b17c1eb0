#include "tools/Commands.h"

// Least body until the command is built.
void addRenderCommand(CLI::App& app) {
    CLI::App* cmd = app.add_subcommand("render", "(not built yet)");
    cmd->allow_extras();
    cmd->callback([] { throw ToolError("render: not built yet"); });
}
