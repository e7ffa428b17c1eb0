#include "tools/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "tools/ToolError.h"

namespace {

// As many links as the kernel follows in one path before it gives up (ELOOP).
constexpr int kMaxLinkHops = 40;
constexpr mode_t kPermissionBits = 07777;

std::string lastError() { return std::strerror(errno); }

// The file a path names after every symbolic link on it is followed; a
// dangling link gives the path it points to, which is then made.
std::filesystem::path followLinks(const std::string& path) {
    std::filesystem::path p(path);
    for (int hops = 0; hops < kMaxLinkHops; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::error_code ec;
        const std::filesystem::path to = std::filesystem::read_symlink(p, ec);
        if (ec) throw ToolError(path + ": cannot follow the link: " + ec.message());
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    throw ToolError(path + ": too many levels of symbolic links");
}

}  // namespace

OutputFile::OutputFile(const std::string& path, OutputStream stream) : path_(path) {
    const std::filesystem::path target = followLinks(path);
    target_ = target.string();
    bool replacing = false;
    mode_t mode = 0;
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw ToolError(path + " is a directory");
        if (S_ISREG(st.st_mode)) {
            // Renaming over a file needs only the directory's permission; the
            // file's own says whether the user meant it to be replaced.
            if (st.st_uid != ::geteuid() || !(st.st_mode & S_IWUSR))
                throw ToolError(path + " exists and is read-only");
            replacing = true;
            mode = st.st_mode & kPermissionBits;
        } else if (stream == OutputStream::Allowed && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
            fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd_ < 0) throw ToolError(path + ": cannot write: " + lastError());
            return;
        } else {
            throw ToolError(path + " is not a regular file" +
                            (stream == OutputStream::Refused ? "; this output can only be written to one" : ""));
        }
    } else if (errno != ENOENT) {
        throw ToolError(path + ": cannot write: " + lastError());
    }

    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    struct stat dirStat {};
    if (::stat(dir.c_str(), &dirStat) != 0 || !S_ISDIR(dirStat.st_mode))
        throw ToolError(path + ": cannot write: there is no directory " + dir.string());
    // Built up in place: GCC 12 warns of an overlap that cannot happen in
    // "." + name + suffix at -O3 (a known false report).
    std::string tempName = ".";
    tempName += target.filename().string();
    tempName += ".XXXXXX";
    tempPath_ = (dir / tempName).string();
    fd_ = ::mkstemp(tempPath_.data());
    if (fd_ < 0) {
        const std::string why = lastError();
        tempPath_.clear();
        throw ToolError(path + ": cannot create a file in " + dir.string() + ": " + why);
    }
    if (!replacing) {
        // mkstemp makes the file private; give it the mode a new file gets.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd_, mode);
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
    tempPath_.clear();
}

void OutputFile::write(const void* bytes, size_t size) {
    const char* at = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t n = ::write(fd_, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ToolError(path_ + ": cannot write: " + lastError());
        at += n;
        size -= size_t(n);
    }
}

void OutputFile::commit() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw ToolError(path_ + ": cannot write: " + lastError());
    if (tempPath_.empty()) return;
    if (std::rename(tempPath_.c_str(), target_.c_str()) != 0)
        throw ToolError(path_ + ": cannot write: " + lastError());
    tempPath_.clear();
}

void writeFileAtomically(const std::string& path, const std::string& bytes) {
    OutputFile out(path, OutputStream::Allowed);
    out.write(bytes.data(), bytes.size());
    out.commit();
}

void writeFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
    writeFileAtomically(path, std::string(bytes.begin(), bytes.end()));
}
