// Reading song image files for the tool's commands.
#include "tools/ImageFile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "player/ImageCheck.h"
#include "tools/Commands.h"

ImageFile readImageFile(const std::string& path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) throw ToolError(path + ": is a directory");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ToolError(path + ": cannot open: " + std::strerror(errno));
    ImageFile file;
    file.path = path;
    file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) throw ToolError(path + ": cannot read: " + std::strerror(errno));
    const ImageCheck check = checkSongImage(file.bytes.data(), file.bytes.size());
    if (!check.ok) throw ToolError(path + ": " + check.message());
    file.globalBlockSize = check.globalBlockSize;
    file.patchBankSize = check.patchBankSize;
    file.textBlockSize = check.textBlockSize;
    return file;
}
