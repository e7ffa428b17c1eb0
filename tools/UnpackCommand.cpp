// `tunepack unpack`: a song image into song.toml, patches.toml and song.mid,
// which pack turns back into the same image.
#include "tools/UnpackCommand.h"

#include <filesystem>
#include <memory>
#include <vector>

#include "tools/AtomicFile.h"
#include "tools/Commands.h"
#include "tools/ImageFile.h"
#include "tools/SongPack.h"

namespace {
// Added after the rounding up to a whole second, so a default length leaves at least this much
// after the last event.
constexpr uint64_t kTailMs = 1000;
}

void unpackImage(const std::string& imagePath, const std::string& dirPath, std::optional<uint32_t> lengthMs, bool force) {
    SongSource song = songFromImage(readImageFile(imagePath).bytes, imagePath);
    // Integer division does the rounding: a last event at 2300 ms gives 3299 / 1000 * 1000 = 3000,
    // then 4000 with the tail; one at exactly 2000 ms gives 3000. It must be set before
    // writeSongText reads the song below.
    song.lengthMs = lengthMs.value_or(uint32_t((songEventMs(song) + 999) / 1000 * 1000 + kTailMs));
    std::error_code ec;
    std::filesystem::create_directories(dirPath, ec);
    if (ec) throw ToolError(dirPath + ": cannot make the directory: " + ec.message());
    const std::filesystem::path dir(dirPath);
    // Same order as texts below, since the write loop pairs them by index.
    const std::string names[] = {"song.mid", "patches.toml", "song.toml"};
    const std::vector<uint8_t> midi = writeMidiFile(midiFromSong(song));
    const std::string texts[] = {std::string(midi.begin(), midi.end()), writePatchText(song.patches),
                                 writeSongText(song, names[0], names[1])};
    if (!force) {
        // Gathers every name in the way, so that one error lists them all.
        std::string present;
        for (const std::string& name : names) {
            std::error_code exists;
            // The link itself is looked at, not its target, so a dangling link counts as present.
            // So does a path whose status cannot be read, as its type is then not not_found.
            if (std::filesystem::symlink_status(dir / name, exists).type() != std::filesystem::file_type::not_found)
                present += (present.empty() ? "" : ", ") + (dir / name).string();
        }
        if (!present.empty()) throw ToolError(present + ": already there; give --force to replace");
    }
    // All three are written before any is renamed into place, so a failure
    // leaves the old set whole.
    std::vector<std::unique_ptr<OutputFile>> outputs;
    for (const std::string& name : names)
        outputs.push_back(std::make_unique<OutputFile>((dir / name).string(), OutputStream::Allowed));
    for (size_t i = 0; i < outputs.size(); ++i) outputs[i]->write(texts[i].data(), texts[i].size());
    for (const auto& out : outputs) out->commit();
}

void addUnpackCommand(CLI::App& app) {
    struct Options {
        std::string image, dir;
        std::optional<uint32_t> lengthMs;
        bool force = false;
    };
    // Shared because CLI11 keeps references to these fields and fills them while parsing, after
    // this function has returned; the callback's copy keeps them alive.
    auto o = std::make_shared<Options>();
    CLI::App* cmd = app.add_subcommand("unpack", "Write song.toml, patches.toml and song.mid from a song image");
    cmd->add_option("IMAGE", o->image, "Song image")->required();
    cmd->add_option("-o,--output", o->dir, "Directory to write into (made when missing)")->required();
    // Stays empty when the option is not given, which makes unpackImage work out the length.
    cmd->add_option("--length-ms", o->lengthMs,
                    "Song length for song.toml (default: up to the last event, rounded up to a second, plus one)");
    cmd->add_flag("--force", o->force, "Replace song.toml, patches.toml and song.mid where they exist");
    // Runs inside app.parse, so a ToolError from here reaches main's handler and the exit code is
    // 1.
    cmd->callback([o] {
        unpackImage(o->image, o->dir, o->lengthMs, o->force);
    });
}
