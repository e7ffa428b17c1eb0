// The one error the readers and writers of song files report: a message that
// names the file and the place.
#pragma once

#include <stdexcept>

struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
