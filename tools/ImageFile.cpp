// Reading song image files for the tool's commands.
#include "tools/ImageFile.h"

#include "player/ImageCheck.h"
#include "tools/ToolError.h"
#include "tools/InputFile.h"

ImageFile readImageFile(const std::string& path) {
    const std::string bytes = readWholeFile(path);
    ImageFile file;
    file.path = path;
    file.bytes.assign(bytes.begin(), bytes.end());
    const ImageCheck check = checkSongImage(file.bytes.data(), file.bytes.size());
    if (!check.ok) throw ToolError(path + ": " + check.message());
    file.globalBlockSize = check.globalBlockSize;
    file.patchBankSize = check.patchBankSize;
    file.textBlockSize = check.textBlockSize;
    return file;
}
