#include "tools/AtomicFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "tools/ToolError.h"

TempFileBeside createTempFileBeside(const std::string& target) {
    const std::filesystem::path targetPath(target);
    std::filesystem::path dir = targetPath.parent_path();
    if (dir.empty()) dir = ".";
    TempFileBeside temp;
    temp.dir = dir.string();
    temp.path = (dir / ("." + targetPath.filename().string() + ".XXXXXX")).string();
    temp.fd = mkstemp(temp.path.data());
    if (temp.fd < 0) return temp;
    // mkstemp makes the file private; give it the mode a new file gets.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(temp.fd, 0666 & ~mask);
    return temp;
}

void writeFileAtomically(const std::string& path, const std::string& bytes) {
    const TempFileBeside file = createTempFileBeside(path);
    if (file.fd < 0) throw ToolError(path + ": cannot write: " + std::strerror(errno));
    const int fd = file.fd;
    const std::string& temp = file.path;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            const std::string why = std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            throw ToolError(path + ": cannot write: " + why);
        }
        done += size_t(n);
    }
    if (::close(fd) != 0 || std::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(temp.c_str());
        throw ToolError(path + ": cannot write: " + why);
    }
}

void writeFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
    writeFileAtomically(path, std::string(bytes.begin(), bytes.end()));
}
