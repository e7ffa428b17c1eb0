// Every byte of a patch and of the global parameter block, once: its group,
// key, offset, range, default, kind and meaning. The patch file, its
// documentation, the tools and a plugin's controls are all made from this
// table; the offsets come from the units that read the bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

enum class ParamKind : uint8_t {
    Value,   // a number on its range
    Mode,    // a number with a name for each value it defines
    Switch,  // off (0) or on (1)
};

struct ModeName {
    const char* name;
    uint8_t value;
};

struct ParamInfo {
    const char* group;  // "osc1", "chorus", "master_compressor": a group of the patch file
    const char* key;    // the name inside its group
    int offset;         // byte offset in the patch or the global block
    uint8_t min;
    uint8_t max;
    uint8_t defaultValue;
    ParamKind kind;
    std::span<const ModeName> modes;  // for a mode: its names, in value order
    const char* meaning;              // one line
};

// The 86 bytes of a patch's fixed part (voice 0..58, channel 59..83, then
// polyphony and the route count) and the 22 of the global block, in offset
// order: row i describes byte i.
std::span<const ParamInfo> patchParams();
std::span<const ParamInfo> globalParams();

// The row of group and key, or null.
const ParamInfo* findParam(std::span<const ParamInfo> table, std::string_view group, std::string_view key);

// The names of a shaper's modes, and the two values a and b go by in each
// (null where a mode has no such value), with their defaults.
std::span<const ModeName> shaperModeNames();
struct ShaperValueNames {
    const char* a;
    const char* b;
    uint8_t defaultA;
    uint8_t defaultB;
};
ShaperValueNames shaperValueNames(int mode);
