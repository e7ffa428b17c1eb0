#include "tools/Commands.h"

// Least body until the command is built.
void addEventsCommand(CLI::App& app) {
    CLI::App* cmd = app.add_subcommand("events", "(not built yet)");
    cmd->allow_extras();
    cmd->callback([] { throw ToolError("events: not built yet"); });
}
