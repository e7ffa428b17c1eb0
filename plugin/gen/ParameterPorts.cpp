/*
 * Turns the rows of the parameter tables into the port descriptions that make-turtle numbers and
 * writes out. Each row passes through portOf, and portsOf keeps the table's order, so a row's
 * place in its table decides its port index. The fixed ports have no table and are spelled out
 * here.
 */
#include "plugin/gen/ParameterPorts.h"

#include <cctype>

#include "plugin/PortLayout.h"
#include "synth/ParamTable.h"

namespace {

// "master_compressor threshold" as "Master compressor threshold".
std::string label(std::string s) {
    for (char& c : s)
        if (c == '_') c = ' ';
    // The cast keeps a negative char out of toupper, where it would be undefined.
    if (!s.empty()) s[0] = char(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
}

ParameterPort portOf(const ParamInfo& p) {
    ParameterPort port;
    port.symbol = std::string(p.group) + "_" + p.key;
    port.name = label(std::string(p.group) + " " + p.key);
    port.group = p.group;
    port.comment = p.meaning;
    port.defaultValue = p.defaultValue;
    port.minimum = p.min;
    port.maximum = p.max;
    port.toggle = p.kind == ParamKind::Switch;
    // Other kinds keep an empty list, so no scale points are written for them.
    if (p.kind == ParamKind::Mode)
        for (const ModeName& m : p.modes) port.choices.push_back({m.name, m.value});
    return port;
}

// A table shorter than count yields fewer ports, which main's size check turns into an error.
std::vector<ParameterPort> portsOf(std::span<const ParamInfo> table, uint32_t count) {
    std::vector<ParameterPort> ports;
    for (uint32_t i = 0; i < count && i < table.size(); ++i) ports.push_back(portOf(table[i]));
    return ports;
}

}  // namespace

// main numbers these in list order from port::kSeedFixed, so reordering them moves their indices.
std::vector<ParameterPort> fixedControlPorts() {
    return {
        {"seed_fixed", "Fixed seed", "", "On: the noise starts from the seed below at every start, for reproducible sessions", 0, 0, 1, true, {}},
        {"seed", "Seed", "", "The seed of the noise and sample-and-hold generators while fixed", 0, 0, int(port::kLargestSeed), false, {}},
        {"edit_program", "Program under edit", "", "The program whose patch the patch ports change", 0, 0, 127, false, {}},
    };
}

std::vector<ParameterPort> globalPorts() { return portsOf(globalParams(), port::kGlobalCount); }

std::vector<ParameterPort> patchPorts() { return portsOf(patchParams(), port::kPatchCount); }
