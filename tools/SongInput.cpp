/*
 * Turns a path into image bytes ready to play: a .toml path is packed in memory and checked again,
 * while another path is read as an image file as it stands.
 */
#include "tools/SongInput.h"

#include <filesystem>

#include "player/ImageCheck.h"
#include "tools/Commands.h"
#include "tools/ImageFile.h"
#include "tools/SongPack.h"

// The extension alone decides and is compared exactly, so "SONG.TOML" is taken for an image.
bool isSongSource(const std::string& path) { return std::filesystem::path(path).extension() == ".toml"; }

SongInput readSongInput(const std::string& path, std::vector<std::string>& warnings) {
    SongInput song;
    if (!isSongSource(path)) {
        ImageFile file = readImageFile(path);
        song.image = std::move(file.bytes);
        song.inputs = {path};
        return song;
    }
    PackReport report;
    const SongSource source = readSongSource(path, report);
    warnings.insert(warnings.end(), report.warnings.begin(), report.warnings.end());
    song.image = buildImage(source);
    // Pack writes only what the player can read; the check says so for
    // every image a command plays.
    const ImageCheck check = checkSongImage(song.image.data(), song.image.size());
    // The path goes in front because the check's message does not know which song was packed.
    if (!check.ok) throw ToolError(path + ": the packed image is refused: " + check.message());
    song.inputs = source.inputs;
    song.lengthMs = source.lengthMs;
    return song;
}
