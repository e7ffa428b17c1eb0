// A scratch directory for one test, named after the kind of test, the process
// and the test, made empty on construction and removed with everything in it
// at the end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/AtomicFile.h"

struct TempDir {
    std::filesystem::path path;

    explicit TempDir(const std::string& kind) {
        // A parameterised test's name holds a slash ("Name/3"), which would
        // make a directory of its own inside one that nothing removes.
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(test.begin(), test.end(), '/', '-');
        path = std::filesystem::temp_directory_path() /
               ("tunepack-" + kind + "-" + std::to_string(::getpid()) + "-" + test);
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Writes the file and gives its path.
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        const std::string file = (path / name).string();
        writeFileAtomically(file, bytes);
        return file;
    }
};
