// Reading song image files for the tool's commands.
#include "tools/ImageFile.h"

#include <cctype>
#include <filesystem>

#include "player/ImageCheck.h"
#include "tools/Commands.h"
#include "tools/InputFile.h"
#include "tools/SongPack.h"

namespace {

bool namesSongSource(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& ch : ext) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return ext == ".toml";
}

}  // namespace

ImageFile readImageFile(const std::string& path) {
    ImageFile file;
    file.path = path;
    if (namesSongSource(path)) {
        file.bytes = packSongFile(path).image;
        verboseNote(path + ": packed in memory, " + std::to_string(file.bytes.size()) + " bytes");
    } else {
        const std::string bytes = readWholeFile(path);
        file.bytes.assign(bytes.begin(), bytes.end());
    }
    const ImageCheck check = checkSongImage(file.bytes.data(), file.bytes.size());
    if (!check.ok) throw ToolError(path + ": " + check.message());
    file.globalBlockSize = check.globalBlockSize;
    file.patchBankSize = check.patchBankSize;
    file.textBlockSize = check.textBlockSize;
    return file;
}
