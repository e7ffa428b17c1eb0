// Writes the plugin's Turtle description: its fixed ports, then one control
// port for every global parameter and every parameter of the patch under
// edit, in the order of plugin/PortLayout.h.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/PortLayout.h"
#include "plugin/gen/ParameterPorts.h"

namespace {

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void controlPort(std::ostream& out, uint32_t index, const ParameterPort& p) {
    out << "\t[\n\t\ta lv2:InputPort , lv2:ControlPort ;\n"
        << "\t\tlv2:index " << index << " ;\n\t\tlv2:symbol " << quoted(p.symbol) << " ;\n"
        << "\t\tlv2:name " << quoted(p.name) << " ;\n";
    if (!p.comment.empty()) out << "\t\trdfs:comment " << quoted(p.comment) << " ;\n";
    if (!p.group.empty()) out << "\t\tpg:group <urn:tunepack:group#" << p.group << "> ;\n";
    out << "\t\tlv2:default " << p.defaultValue << " ;\n\t\tlv2:minimum " << p.minimum << " ;\n"
        << "\t\tlv2:maximum " << p.maximum << " ;\n";
    if (p.toggle) {
        out << "\t\tlv2:portProperty lv2:toggled ;\n";
    } else {
        out << "\t\tlv2:portProperty lv2:integer" << (p.choices.empty() ? "" : " , lv2:enumeration") << " ;\n";
        for (const ParameterPort::Choice& c : p.choices)
            out << "\t\tlv2:scalePoint [ rdfs:label " << quoted(c.name) << " ; rdf:value " << c.value << " ] ;\n";
    }
    out << "\t]";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make-turtle OUTPUT.ttl\n";
        return 2;
    }
    const std::vector<ParameterPort> fixed = fixedControlPorts();
    const std::vector<ParameterPort> globals = globalPorts();
    const std::vector<ParameterPort> patch = patchPorts();
    if (fixed.size() != port::kFirstGlobal - port::kSeedFixed || globals.size() != port::kGlobalCount ||
        patch.size() != port::kPatchCount) {
        std::cerr << "make-turtle: the parameter ports do not match the port layout\n";
        return 1;
    }
    std::set<std::string> symbols = {"control", "notify", "out_left", "out_right", "latency"};
    std::set<std::string> groups;
    for (const auto* list : {&fixed, &globals, &patch}) {
        for (const ParameterPort& p : *list) {
            if (!symbols.insert(p.symbol).second) {
                std::cerr << "make-turtle: two ports named " << p.symbol << "\n";
                return 1;
            }
            if (!p.group.empty()) groups.insert(p.group);
        }
    }

    std::ostringstream out;
    out << "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
           "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
           "@prefix log: <http://lv2plug.in/ns/ext/log#> .\n"
           "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
           "@prefix midi: <http://lv2plug.in/ns/ext/midi#> .\n"
           "@prefix patch: <http://lv2plug.in/ns/ext/patch#> .\n"
           "@prefix pg: <http://lv2plug.in/ns/ext/port-groups#> .\n"
           "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
           "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
           "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
           "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n"
           "@prefix work: <http://lv2plug.in/ns/ext/worker#> .\n\n"
           "# Written at build time from the parameter table; do not edit.\n\n"
           "<urn:tunepack:bank>\n\ta lv2:Parameter ;\n\trdfs:label \"Bank file\" ;\n"
           "\trdfs:comment \"A patches.toml (bank only) or a song image (bank, global block and texts)\" ;\n"
           "\trdfs:range atom:Path .\n\n"
           "<urn:tunepack:text>\n\ta lv2:Parameter ;\n\trdfs:label \"Channel 16 text\" ;\n"
           "\trdfs:comment \"Text 0, which channel 16 sings until controller 4 selects another\" ;\n"
           "\trdfs:range atom:String .\n\n";
    for (const std::string& g : groups)
        out << "<urn:tunepack:group#" << g << ">\n\ta pg:Group ;\n\tlv2:symbol " << quoted(g) << " ;\n\trdfs:label "
            << quoted(g) << " .\n\n";
    out << "<urn:tunepack:instrument>\n"
           "\ta lv2:InstrumentPlugin ;\n"
           "\tdoap:name \"Tunepack\" ;\n"
           "\trdfs:comment \"The Tunepack synthesizer: 32 voices, 16 channel strips, a singer on channel 16 and the "
           "master section. Events take effect at the next control-frame boundary (128 frames at 44100 Hz).\" ;\n"
           "\tlv2:requiredFeature urid:map , work:schedule ;\n"
           "\tlv2:optionalFeature lv2:hardRTCapable , log:log ;\n"
           "\tlv2:extensionData work:interface , state:interface ;\n"
           "\tpatch:writable <urn:tunepack:bank> , <urn:tunepack:text> ;\n"
           "\tlv2:port [\n"
           "\t\ta lv2:InputPort , atom:AtomPort ;\n\t\tatom:bufferType atom:Sequence ;\n"
           "\t\tatom:supports midi:MidiEvent , patch:Message ;\n\t\tlv2:designation lv2:control ;\n"
           "\t\tlv2:index " << port::kControl << " ;\n\t\tlv2:symbol \"control\" ;\n\t\tlv2:name \"Control\"\n"
           "\t] , [\n"
           "\t\ta lv2:OutputPort , atom:AtomPort ;\n\t\tatom:bufferType atom:Sequence ;\n"
           "\t\tatom:supports patch:Message ;\n\t\tlv2:designation lv2:control ;\n"
           "\t\tlv2:index " << port::kNotify << " ;\n\t\tlv2:symbol \"notify\" ;\n\t\tlv2:name \"Notify\"\n"
           "\t] , [\n"
           "\t\ta lv2:OutputPort , lv2:AudioPort ;\n"
           "\t\tlv2:index " << port::kLeft << " ;\n\t\tlv2:symbol \"out_left\" ;\n\t\tlv2:name \"Left\"\n"
           "\t] , [\n"
           "\t\ta lv2:OutputPort , lv2:AudioPort ;\n"
           "\t\tlv2:index " << port::kRight << " ;\n\t\tlv2:symbol \"out_right\" ;\n\t\tlv2:name \"Right\"\n"
           "\t] , [\n"
           "\t\ta lv2:OutputPort , lv2:ControlPort ;\n"
           "\t\tlv2:index " << port::kLatency << " ;\n\t\tlv2:symbol \"latency\" ;\n\t\tlv2:name \"Latency\" ;\n"
           "\t\tlv2:designation lv2:latency ;\n\t\tlv2:portProperty lv2:reportsLatency , lv2:integer ;\n"
           "\t\tunits:unit units:frame ;\n\t\tlv2:minimum 0 ;\n\t\tlv2:maximum 65536\n"
           "\t] ,\n";
    uint32_t index = port::kSeedFixed;
    bool first = true;
    for (const auto* list : {&fixed, &globals, &patch}) {
        for (const ParameterPort& p : *list) {
            if (!first) out << " ,\n";
            first = false;
            controlPort(out, index++, p);
        }
    }
    out << " .\n";

    std::ofstream file(argv[1], std::ios::binary);
    file << out.str();
    file.close();
    if (!file) {
        std::cerr << "make-turtle: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
