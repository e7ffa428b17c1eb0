// Reading song image files for the tool's commands.
#include "tools/ImageFile.h"

#include "player/ImageCheck.h"
#include "tools/FileKind.h"
#include "tools/ToolError.h"
#include "tools/InputFile.h"

ImageFile readImageFile(const std::string& path) {
    const std::string bytes = readWholeFile(path);
    ImageFile file;
    file.path = path;
    file.bytes.assign(bytes.begin(), bytes.end());
    const ImageCheck check = checkSongImage(file.bytes.data(), file.bytes.size());
    if (!check.ok) {
        switch (guessFileKind(bytes)) {
            case FileKind::midi:
                throw ToolError(path + ": a Standard MIDI File, not a song image; `tunepack pack` builds an image " +
                                "from a song.toml that names the MIDI file");
            case FileKind::text:
                throw ToolError(path + ": a text file, not a song image; if it is a song.toml, " +
                                "`tunepack pack` builds an image from it");
            default:
                throw ToolError(path + ": " + check.message());
        }
    }
    file.globalBlockSize = check.globalBlockSize;
    file.patchBankSize = check.patchBankSize;
    file.textBlockSize = check.textBlockSize;
    return file;
}
