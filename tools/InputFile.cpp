/*
 * Reads a file through a POSIX descriptor into one string, and turns a failed open or read into a
 * ToolError that starts with the path.
 */
#include "tools/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/ToolError.h"

std::string readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ToolError(path + ": cannot open: " + std::strerror(errno));
    struct stat info {};
    // After a failed fstat the zeroed mode is neither directory nor regular file, so reading goes
    // on without a reservation.
    if (::fstat(fd, &info) != 0) info = {};
    if (S_ISDIR(info.st_mode)) {
        ::close(fd);
        throw ToolError(path + ": is a directory");
    }
    std::string bytes;
    // Room for the whole file at once where its size is known: a doubling
    // string would hold up to twice a large MIDI file's bytes.
    if (S_ISREG(info.st_mode) && size_t(info.st_size) <= kMaxInputBytes) bytes.reserve(size_t(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // Taken before close, which may overwrite errno.
            const std::string why = std::strerror(errno);
            ::close(fd);
            throw ToolError(path + ": cannot read: " + why);
        }
        // Tested before the append, so the string never outgrows the limit. A file of exactly
        // kMaxInputBytes passes.
        if (bytes.size() + size_t(n) > kMaxInputBytes) {
            ::close(fd);
            throw ToolError(path + ": larger than " + std::to_string(kMaxInputBytes >> 20) +
                            " MiB, too large for a song input");
        }
        bytes.append(buffer, size_t(n));
    }
    ::close(fd);
    return bytes;
}
