// `tunepack pack`: song.toml, its MIDI file and patches.toml into a song image.
#include "tools/PackCommand.h"

#include <cstdio>
#include <memory>
#include <optional>

#include "tools/AtomicFile.h"
#include "tools/Commands.h"
#include "tools/SongPack.h"

void packSong(const std::string& songPath, const std::string& imagePath, const std::string& lengthPath) {
    PackReport report;
    const SongSource song = readSongSource(songPath, report);
    for (const std::string& w : report.warnings)
        std::fprintf(stderr, "tunepack: %s: warning: %s\n", songPath.c_str(), w.c_str());
    std::vector<uint8_t> image;
    try {
        image = buildImage(song);
    } catch (const ToolError& e) {
        throw ToolError(songPath + ": cannot pack: " + e.what());
    }
    // Both outputs are checked and made before either is written, so a
    // length that cannot be written leaves no new image behind.
    OutputFile imageOut(imagePath, OutputStream::Allowed);
    std::optional<OutputFile> lengthOut;
    if (!lengthPath.empty()) lengthOut.emplace(lengthPath, OutputStream::Allowed);
    imageOut.write(image.data(), image.size());
    if (lengthOut) {
        const std::string length = std::to_string(song.lengthMs) + "\n";
        lengthOut->write(length.data(), length.size());
    }
    imageOut.commit();
    if (lengthOut) lengthOut->commit();
    // On stderr with the warnings: the image itself may go to stdout.
    if (toolVerbosity != Verbosity::quiet) std::fprintf(stderr, "%s\n", packSummary(imagePath, image.size(), report).c_str());
}

void addPackCommand(CLI::App& app) {
    struct Options {
        std::string song, image, lengthOut;
    };
    auto o = std::make_shared<Options>();
    CLI::App* cmd = app.add_subcommand("pack", "Build a song image from song.toml, a MIDI file and patches.toml");
    cmd->add_option("SONG", o->song, "song.toml")->required();
    cmd->add_option("-o,--output", o->image, "Song image to write")->required();
    cmd->add_option("--length-out", o->lengthOut, "Also write the song's length in milliseconds (decimal) here");
    cmd->callback([o] {
        packSong(o->song, o->image, o->lengthOut);
    });
}
