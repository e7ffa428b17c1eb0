// tunepack: see, render, pack and unpack song images.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "synth/CpuFeatures.h"
#include "tools/Commands.h"

int main(int argc, char** argv) {
    // TUNEPACK_BASELINE_CPU=1 runs the baseline kernels whatever the processor
    // offers: the sound is the same, which the render-hash test checks.
    if (const char* baseline = std::getenv("TUNEPACK_BASELINE_CPU"); baseline && std::string(baseline) == "1")
        cpu::forceBaseline(true);
    CLI::App app{"Tunepack: inspect, render, play, pack and unpack song images", "tunepack"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("tunepack ") + TUNEPACK_VERSION, "Print the version and exit");
    // -q and -v may also follow the command's own arguments.
    app.fallthrough();
    CLI::Option* quiet = app.add_flag_callback(
        "-q,--quiet", [] { toolVerbosity = Verbosity::quiet; }, "No progress bar and no summary");
    app.add_flag_callback(
           "-v,--verbose", [] { toolVerbosity = Verbosity::verbose; }, "Also tell what each command reads and writes")
        ->excludes(quiet);
    addInfoCommand(app);
    addEventsCommand(app);
    addRenderCommand(app);
    addPackCommand(app);
    addUnpackCommand(app);
    addPlayCommand(app);
    // A command line that goes wrong shows the usage of the command it names
    // (or the tool's) after the error.
    app.failure_message([](const CLI::App* command, const CLI::Error& e) {
        return std::string("tunepack: ") + e.what() + "\n\n" + command->help();
    });
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports a missing command before the words it did not know,
        // so a misspelt command or an unknown option in its place would only
        // hear that a command is required.
        if (app.get_subcommands().empty() && !app.remaining().empty()) {
            const std::string word = app.remaining().front();
            const std::string what = word[0] == '-' ? "unknown option \"" : "unknown command \"";
            return app.exit(CLI::ParseError(what + word + "\"", CLI::ExitCodes::ExtrasError)) == 0 ? 0 : 2;
        }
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
