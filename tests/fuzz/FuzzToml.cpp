// The readable files from outside: patches.toml and the global parameters of
// song.toml. What the patch reader accepts must write and read back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include <toml++/toml.h>

#include "tools/Commands.h"
#include "tools/PatchFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const std::vector<PatchData> patches = parsePatchText(text, "fuzz.toml");
        const std::vector<PatchData> again = parsePatchText(writePatchText(patches), "rewritten.toml");
        if (again.size() != patches.size()) __builtin_trap();
        for (size_t i = 0; i < patches.size(); ++i)
            if (again[i].params != patches[i].params || again[i].polyphony != patches[i].polyphony ||
                again[i].routes.size() != patches[i].routes.size())
                __builtin_trap();
    } catch (const ToolError&) {
    }
    try {
        const toml::table root = toml::parse(std::string_view(text), std::string_view("fuzz.toml"));
        (void)readGlobals(root, "fuzz.toml", {"midi", "patches", "length_ms", "end_tick", "texts"});
    } catch (const toml::parse_error&) {
    } catch (const ToolError&) {
    }
    return 0;
}
