// `tunepack unpack`: a song image into song.toml, patches.toml and song.mid,
// which pack turns back into the same image.
#include <filesystem>
#include <memory>

#include "tools/AtomicFile.h"
#include "tools/Commands.h"
#include "tools/ImageFile.h"
#include "tools/SongPack.h"

namespace {
constexpr uint64_t kTailMs = 1000;
}

void addUnpackCommand(CLI::App& app) {
    struct Options {
        std::string image, dir;
        std::optional<uint32_t> lengthMs;
    };
    auto o = std::make_shared<Options>();
    CLI::App* cmd = app.add_subcommand("unpack", "Write song.toml, patches.toml and song.mid from a song image");
    cmd->add_option("IMAGE", o->image, "Song image")->required();
    cmd->add_option("-o,--output", o->dir, "Directory to write into (made when missing)")->required();
    cmd->add_option("--length-ms", o->lengthMs,
                    "Song length for song.toml (default: up to the last event, rounded up to a second, plus one)");
    cmd->callback([o] {
        SongSource song = songFromImage(readImageFile(o->image).bytes, o->image);
        song.lengthMs = o->lengthMs.value_or(uint32_t((songEventMs(song) + 999) / 1000 * 1000 + kTailMs));
        std::error_code ec;
        std::filesystem::create_directories(o->dir, ec);
        if (ec) throw ToolError(o->dir + ": cannot make the directory: " + ec.message());
        const std::filesystem::path dir(o->dir);
        writeFileAtomically((dir / "song.mid").string(), writeMidiFile(midiFromSong(song)));
        writeFileAtomically((dir / "patches.toml").string(), writePatchText(song.patches));
        writeFileAtomically((dir / "song.toml").string(), writeSongText(song, "song.mid", "patches.toml"));
    });
}
