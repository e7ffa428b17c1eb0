// tunepack: see, render, pack and unpack song images.
#include <cstdio>
#include <exception>

#include "tools/Commands.h"

int main(int argc, char** argv) {
    CLI::App app{"Tunepack: inspect, render, pack and unpack song images", "tunepack"};
    app.require_subcommand(1);
    addInfoCommand(app);
    addEventsCommand(app);
    addRenderCommand(app);
    addPackCommand(app);
    addUnpackCommand(app);
    addPlayCommand(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    } catch (const ToolError& e) {
        std::fprintf(stderr, "tunepack: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tunepack: %s\n", e.what());
        return 1;
    }
    return 0;
}
