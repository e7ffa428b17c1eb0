// The readable patch file (patches.toml) and the global parameters of
// song.toml: every byte of a patch and of the global block under a name a
// musician would guess, modes and shapes by name (docs/patches.md).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "synth/GlobalParams.h"
#include "synth/Patch.h"
#include "synth/voice/Voice.h"

struct RouteData {
    uint8_t source = 0;
    uint8_t amount = 64;
    uint8_t destination = 0;
};

// One program: its 84 parameter bytes (voice 0..58, channel 59..83),
// polyphony and routes, as the patch bank stores them.
struct PatchData {
    int program = 0;
    std::array<uint8_t, Patch::kParamEnd> params{};
    uint8_t polyphony = 4;
    std::vector<RouteData> routes;
};

// Every parameter at its documented default.
PatchData defaultPatch();
std::array<uint8_t, kGlobalParamCount> defaultGlobals();

// A TOML document; throws ToolError "NAME, line L: problem".
toml::table parseTomlText(const std::string& text, const std::string& name);

// Reads patches.toml: patches in program order, programs 0..N-1 without gaps.
// Throws ToolError "FILE, line L, key K: problem".
std::vector<PatchData> readPatchFile(const std::string& path);
std::vector<PatchData> parsePatchText(const std::string& text, const std::string& name);

// The global parameters from a parsed song.toml (its group tables; other
// top-level keys are the caller's, listed in songKeys).
std::array<uint8_t, kGlobalParamCount> readGlobals(const toml::table& song, const std::string& name,
                                               const std::vector<std::string>& songKeys);

// The patch bank of these programs as pack lays it out (empty for none).
std::vector<uint8_t> bankOf(const std::vector<PatchData>& patches);
// The programs of a patch bank, when it is laid out as bankOf lays it out
// (what patches.toml can express); otherwise none, and problem says why.
// Reads only the size bytes at bank.
std::vector<PatchData> patchesFromBank(const uint8_t* bank, size_t size, std::string& problem);

// Text forms. Values at their default are left out.
std::string writePatchText(const std::vector<PatchData>& patches);
std::string writeGlobalsText(const std::array<uint8_t, kGlobalParamCount>& globals);
// A TOML basic string with escapes.
std::string tomlQuote(const std::string& s);
