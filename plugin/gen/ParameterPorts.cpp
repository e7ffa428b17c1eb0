#include "plugin/gen/ParameterPorts.h"

#include "plugin/PortLayout.h"

std::vector<ParameterPort> fixedControlPorts() {
    return {
        {"seed_fixed", "Fixed seed", "", "On: the noise starts from the seed below at every start, for reproducible sessions", 0, 0, 1, true, {}},
        {"seed", "Seed", "", "The seed of the noise and sample-and-hold generators while fixed", 0, 0, int(port::kLargestSeed), false, {}},
        {"edit_program", "Program under edit", "", "The program whose patch the patch ports change", 0, 0, 127, false, {}},
    };
}

std::vector<ParameterPort> globalPorts() {
    std::vector<ParameterPort> ports;
    for (uint32_t i = 0; i < port::kGlobalCount; ++i)
        ports.push_back({"global_" + std::to_string(i), "Global " + std::to_string(i), "", "", 0, 0, 128, false, {}});
    return ports;
}

std::vector<ParameterPort> patchPorts() {
    std::vector<ParameterPort> ports;
    for (uint32_t i = 0; i < port::kPatchCount; ++i)
        ports.push_back({"patch_" + std::to_string(i), "Patch " + std::to_string(i), "", "", 0, 0, 128, false, {}});
    return ports;
}
