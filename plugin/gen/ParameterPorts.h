// The control ports the plugin's description lists after its audio and
// message ports: the seed, the program under edit, the global parameters and
// the parameters of the patch under edit.
#pragma once

#include <string>
#include <vector>

struct ParameterPort {
    struct Choice {
        std::string name;
        int value;
    };
    std::string symbol;
    std::string name;
    std::string group;  // empty: none
    std::string comment;
    int defaultValue = 0;
    int minimum = 0;
    int maximum = 0;
    bool toggle = false;
    std::vector<Choice> choices;  // a mode's names
};

std::vector<ParameterPort> fixedControlPorts();
std::vector<ParameterPort> globalPorts();
std::vector<ParameterPort> patchPorts();
