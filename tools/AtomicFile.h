// Files written whole or not at all: the bytes go to a temporary file in the
// target's directory, which is renamed over the target once complete. A
// symbolic link is followed (its target is replaced, the link stays); a
// device or FIFO is written in place where the content allows it; what the
// user may not replace (a read-only file, another user's file, a directory)
// is refused before anything is written.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// Whether the content can go to a device or FIFO as it is written (a song
// image, a length) or needs a regular file it can seek in (a sound file
// whose header is completed last).
enum class OutputStream { Allowed, Refused };

// One output under way. Making it checks the path and creates the temporary
// file; nothing reaches the path before commit. Throws ToolError naming the
// path ("PATH exists and is read-only", "PATH is a directory", ...).
class OutputFile {
public:
    OutputFile(const std::string& path, OutputStream stream);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();  // an output not committed is removed

    // Where the bytes go: the temporary file, or the device itself.
    int fd() const { return fd_; }
    // The temporary file's path; empty when writing in place.
    const std::string& tempPath() const { return tempPath_; }
    const std::string& path() const { return path_; }

    void write(const void* bytes, size_t size);
    // Closes the file and renames it over its target (the link's target for
    // a symbolic link), keeping the mode of the file it replaces.
    void commit();

private:
    void discard();

    std::string path_;
    std::string target_;
    std::string tempPath_;
    int fd_ = -1;
};

// Throws ToolError naming the path when the file cannot be written.
void writeFileAtomically(const std::string& path, const std::string& bytes);
void writeFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes);
