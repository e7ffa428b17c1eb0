// Reading song image files for the tool's commands.
#include "tools/ImageFile.h"

#include <cstdio>

#include "player/ImageCheck.h"
#include "tools/FileKind.h"
#include "tools/ToolError.h"
#include "tools/InputFile.h"
#include "tools/SongInput.h"
#include "tools/Verbosity.h"

// Both branches fill in only the bytes; one check then covers a packed image and a file alike, so
// a returned ImageFile has passed checkSongImage.
ImageFile readImageFile(const std::string& path) {
    ImageFile file;
    file.path = path;
    if (isSongSource(path)) {
        // Warnings do not stop the read; on stderr they stay out of a listing that events sends to
        // stdout.
        std::vector<std::string> warnings;
        file.bytes = readSongInput(path, warnings).image;
        for (const std::string& w : warnings) std::fprintf(stderr, "tunepack: %s: warning: %s\n", path.c_str(), w.c_str());
        verboseNote(path + ": packed in memory, " + std::to_string(file.bytes.size()) + " bytes");
    } else {
        const std::string bytes = readWholeFile(path);
        file.bytes.assign(bytes.begin(), bytes.end());
        verboseNote(path + ": " + std::to_string(file.bytes.size()) + " bytes");
    }
    const ImageCheck check = checkSongImage(file.bytes.data(), file.bytes.size());
    if (!check.ok) {
        // The guess is made only after the check fails, so it words the error and never turns an
        // accepted image away.
        switch (guessFileKind(file.bytes.data(), file.bytes.size())) {
            case FileKind::midi:
                throw ToolError(path + ": a Standard MIDI File, not a song image; `tunepack pack` builds an image " +
                                "from a song.toml that names the MIDI file");
            case FileKind::text:
                throw ToolError(path + ": a text file, not a song image; a song.toml is read by a name " +
                                "ending in .toml, and `tunepack pack` builds an image from it");
            // An empty file ends here, being neither MIDI nor text; songImage cannot, since
            // guessFileKind returns it only when this same check passes.
            default:
                throw ToolError(path + ": " + check.message());
        }
    }
    file.globalBlockSize = check.globalBlockSize;
    file.patchBankSize = check.patchBankSize;
    file.textBlockSize = check.textBlockSize;
    return file;
}
