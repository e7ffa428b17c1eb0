/*
 * Converts sound patches between three forms: TOML text, PatchData in memory and the patch bank's
 * bytes; the global parameter block goes to and from TOML in the same way. Both directions run
 * over tables derived from the synth's own parameter rows, so keys, ranges and defaults have one
 * source. Reading fills a block with defaults, overwrites what the text gives, and only then
 * settles the shaper values, whose defaults depend on the final mode. Writing leaves out values
 * equal to those defaults. Text errors throw ToolError with a place, while an unusable bank is
 * reported through a string.
 */
#include "tools/PatchFile.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "player/ImageWriter.h"
#include "player/TrackTable.h"
#include "synth/ParamTable.h"
#include "synth/Patch.h"
#include "tools/ToolError.h"
#include "tools/InputFile.h"

namespace {

// ShaperA and ShaperB are numbers whose key and default follow the mode in the same group, so they
// need a kind of their own.
enum class Kind { Number, Switch, Choice, ShaperA, ShaperB };

// Routes and polyphony take any byte.
constexpr uint8_t kByteMax = 255;

// A row of the parameter table as the file reads and writes it; the shaper's
// a and b go by names that depend on its mode.
struct Param {
    // Byte position within the patch's parameters or the global block; routes store the same
    // number as their destination.
    int index;
    std::string group;
    std::string key;
    // For a shaper's a and b this is only a first fill; applyShaperDefaults and writeGroups use
    // the default of the current mode instead.
    uint8_t def;
    Kind kind;
    // A view of the name list in the synth's table, not a copy. isShaperMode relies on it still
    // pointing at that list.
    std::span<const ModeName> choices;
    uint8_t max;  // values run 0 to max
};

// Compares the address of the name list rather than its contents, so a row counts only if it uses
// the shared shaper list itself.
bool isShaperMode(const Param& p) { return p.choices.data() == shaperModeNames().data(); }

// The group must have a mode row, because the lookup's result is used without a check.
int shaperModeOffset(const char* group) { return findParam(patchParams(), group, "mode")->offset; }

struct Table {
    std::vector<Param> params;
};

// The rows below end: the groups of a patch (polyphony and routes have keys
// of their own) or the whole global block.
Table tableOf(std::span<const ParamInfo> rows, int end) {
    Table t;
    for (const ParamInfo& r : rows) {
        // Stops at the first row at or past end, so the rows must be sorted by offset; a low
        // offset placed after that row would be left out.
        if (r.offset >= end) break;
        Kind kind = r.kind == ParamKind::Switch ? Kind::Switch : r.kind == ParamKind::Mode ? Kind::Choice : Kind::Number;
        const ParamInfo* mode = findParam(rows, r.group, "mode");
        // A row named a or b is special only if its own group has a mode row using the shaper
        // list. In other groups those keys stay plain values.
        if (mode && mode->modes.data() == shaperModeNames().data()) {
            if (std::string_view(r.key) == "a") kind = Kind::ShaperA;
            if (std::string_view(r.key) == "b") kind = Kind::ShaperB;
        }
        t.params.push_back({r.offset, r.group, r.key, r.defaultValue, kind, r.modes, r.max});
    }
    return t;
}

// Built on the first call and then shared, so the references and pointers into its rows stay valid
// for the rest of the run.
const Table& patchTable() {
    static const Table table = tableOf(patchParams(), Patch::kPolyphonyOffset);
    return table;
}

const Table& globalTable() {
    static const Table table = tableOf(globalParams(), kGlobalParamCount);
    return table;
}

// Names that some shaper mode may give to value a. Each name shaperValueNames can return for a has
// to be here, or readGroup would refuse a key that writeGroups wrote.
const std::set<std::string> kShaperAAliases = {"level", "step", "rate", "cutoff"};
const std::set<std::string> kShaperBAliases = {"bias", "mask", "resonance"};

// The position in this list is the byte stored in a route: velocity is 0, cc7 is 7, env1 is 8 and
// key is 12. Reordering it would change the meaning of existing banks.
const char* const kSourceNames[] = {"velocity", "cc1", "cc2", "cc3",  "cc4",  "cc5", "cc6",
                                    "cc7",      "env1", "env2", "lfo1", "lfo2", "key"};
constexpr int kSourceNameCount = 13;

class Context {
public:
    explicit Context(std::string name) : name_(std::move(name)) {}
    // Marked noreturn so that callers can end a branch with it: byteValue has no return after its
    // last fail, and pointers checked just before a call can be used after it.
    [[noreturn]] void fail(const toml::source_region& where, const std::string& key, const std::string& problem) const {
        throw ToolError(name_ + ", line " + std::to_string(where.begin.line) + ", key " + key + ": " + problem);
    }
    const std::string& name() const { return name_; }

    uint8_t byteValue(const toml::node& node, const std::string& key, uint8_t max) const {
        const std::string range = "0 to " + std::to_string(max);
        if (auto v = node.as_integer()) {
            const int64_t x = v->get();
            // The check is made on the 64-bit value before narrowing; otherwise 256 would wrap to
            // 0 and pass as a valid byte.
            if (x < 0 || x > max) fail(node.source(), key, std::to_string(x) + " is out of range (" + range + ")");
            return uint8_t(x);
        }
        // Floats are refused even when they are whole, so 3.0 is an error and 3 is not.
        if (node.is_floating_point()) fail(node.source(), key, "must be a whole number " + range);
        fail(node.source(), key, "must be a number " + range);
    }

    // Turns a TOML value into its byte by kind. A switch takes true or false, a choice takes a
    // name, and both also accept an integer, which falls through to the range check at the end.
    // That lets a mode without a name be given by number.
    uint8_t paramValue(const Param& p, const toml::node& node, const std::string& key) const {
        if (p.kind == Kind::Switch) {
            if (auto b = node.as_boolean()) return b->get() ? 1 : 0;
            if (!node.is_integer()) fail(node.source(), key, "must be true or false");
        }
        if (p.kind == Kind::Choice) {
            if (auto s = node.as_string()) {
                for (const ModeName& c : p.choices)
                    if (s->get() == c.name) return c.value;
                std::string list;
                for (const ModeName& c : p.choices) list += std::string(list.empty() ? "" : ", ") + "\"" + c.name + "\"";
                fail(node.source(), key, "unknown name \"" + s->get() + "\" (one of " + list + ")");
            }
        }
        return byteValue(node, key, p.max);
    }

private:
    std::string name_;
};

// Reads one group table of a patch or of the globals into bytes.
void readGroup(const Context& ctx, const Table& table, const std::string& group, const toml::table& t,
               const std::string& keyPrefix, uint8_t* bytes) {
    // The mode is settled before the other keys are visited, since the loop below may meet a
    // before mode and must already know which names are valid. It stays empty for groups without a
    // shaper. When the text leaves the mode out, the table's default decides.
    std::optional<uint8_t> shaperMode;
    for (const Param& p : table.params)
        if (p.group == group && p.key == "mode" && isShaperMode(p)) {
            const toml::node* node = t.get("mode");
            shaperMode = node ? ctx.paramValue(p, *node, keyPrefix + "mode") : p.def;
        }
    // Holds parameter indexes, not key names, so two spellings of one value collide.
    std::set<int> seen;
    for (auto&& [k, node] : t) {
        const std::string key(k.str());
        const std::string full = keyPrefix + key;
        const Param* found = nullptr;
        for (const Param& p : table.params) {
            if (p.group != group) continue;
            if (p.key == key) found = &p;
            // Names of other modes are matched here on purpose, so that the check further down can
            // say the key does not fit this mode instead of calling it unknown.
            if (shaperMode && p.kind == Kind::ShaperA && kShaperAAliases.count(key)) found = &p;
            if (shaperMode && p.kind == Kind::ShaperB && kShaperBAliases.count(key)) found = &p;
            if (found) break;
        }
        if (!found) ctx.fail(k.source(), full, "unknown parameter in [" + group + "] (see docs/patches.md)");
        // The generic keys a and b pass in each mode; another name must be exactly the one this
        // mode uses. If the mode calls its first value level, then rate is refused although both
        // stand for a. A mode without a name for the value accepts only the generic key.
        if (shaperMode && (found->kind == Kind::ShaperA || found->kind == Kind::ShaperB) && key != "a" && key != "b") {
            const ShaperValueNames names = shaperValueNames(*shaperMode);
            const char* expected = found->kind == Kind::ShaperA ? names.a : names.b;
            if (!expected || key != expected) {
                std::string hint = names.a ? std::string("; its values are ") + names.a + (names.b ? std::string(" and ") + names.b : "")
                                           : std::string("; use a and b");
                ctx.fail(k.source(), full, "does not apply to shaper mode " + std::to_string(*shaperMode) + hint);
            }
        }
        // With a = 10 and level = 20 in one group, both find the same index, and the second is
        // refused rather than silently winning.
        if (!seen.insert(found->index).second)
            ctx.fail(k.source(), full, "given twice (a and a mode's name are the same value)");
        // Only bytes named in the text are written, so the caller must have filled the block with
        // defaults beforehand.
        bytes[found->index] = ctx.paramValue(*found, node, full);
    }
}

void applyDefaults(const Table& table, uint8_t* bytes) {
    for (const Param& p : table.params) bytes[p.index] = p.def;
}

// Shaper value defaults follow the mode; applied where the file leaves them out.
void applyShaperDefaults(const toml::table* group, uint8_t* bytes, int modeIndex) {
    // Reads the mode from the block, so this must run after readGroup has stored it. Called
    // earlier, it would pick the values of the default mode.
    const ShaperValueNames names = shaperValueNames(bytes[modeIndex]);
    auto given = [group](const std::set<std::string>& aliases, const char* generic) {
        // A null group means the text has no such table, so both values take the mode's defaults.
        if (!group) return false;
        if (group->contains(generic)) return true;
        for (const std::string& a : aliases)
            if (group->contains(a)) return true;
        return false;
    };
    // The layout is fixed relative to the mode byte: a lies two bytes after it and b three. With
    // the mode at offset 40, a is at 42 and b at 43.
    if (!given(kShaperAAliases, "a")) bytes[modeIndex + 2] = names.defaultA;
    if (!given(kShaperBAliases, "b")) bytes[modeIndex + 3] = names.defaultB;
}

// Resolves "group.key", split at the first dot, to a parameter index. Any shaper alias is accepted
// whatever mode the patch uses, because the route sees only the name; "shaper.a" and
// "shaper.level" therefore mean the same destination. Gives nothing for a name without a dot or an
// unknown one.
std::optional<int> destinationIndex(const std::string& name) {
    const size_t dot = name.find('.');
    if (dot == std::string::npos) return std::nullopt;
    const std::string group = name.substr(0, dot), key = name.substr(dot + 1);
    for (const Param& p : patchTable().params) {
        if (p.group != group) continue;
        if (p.key == key) return p.index;
        if (p.kind == Kind::ShaperA && kShaperAAliases.count(key)) return p.index;
        if (p.kind == Kind::ShaperB && kShaperBAliases.count(key)) return p.index;
    }
    return std::nullopt;
}

// Reads one route, with source and destination each given by name or as a raw byte. Both are
// required, and the flags are needed because a stored 0 cannot be told from a missing key. A
// missing amount keeps RouteData's initial value.
RouteData readRoute(const Context& ctx, const toml::table& t, const std::string& prefix) {
    RouteData r;
    bool hasSource = false, hasDestination = false;
    for (auto&& [k, node] : t) {
        const std::string key(k.str()), full = prefix + key;
        if (key == "source") {
            hasSource = true;
            if (auto s = node.as_string()) {
                int found = -1;
                for (int i = 0; i < kSourceNameCount; ++i)
                    if (s->get() == kSourceNames[i]) found = i;
                if (found < 0)
                    ctx.fail(node.source(), full, "unknown source \"" + s->get() +
                                                      "\" (velocity, cc1 to cc7, env1, env2, lfo1, lfo2, key)");
                r.source = uint8_t(found);
            } else {
                // Numbers are not limited to the named sources, so a byte of 13 or more, which
                // writePatchText writes as a number, can be read back.
                r.source = ctx.byteValue(node, full, kByteMax);
            }
        } else if (key == "destination") {
            hasDestination = true;
            if (auto s = node.as_string()) {
                const std::optional<int> index = destinationIndex(s->get());
                if (!index) ctx.fail(node.source(), full, "unknown destination \"" + s->get() + "\" (a \"group.key\" of docs/patches.md)");
                r.destination = uint8_t(*index);
            } else {
                r.destination = ctx.byteValue(node, full, kByteMax);
            }
        } else if (key == "amount") {
            r.amount = ctx.byteValue(node, full, kByteMax);
        } else {
            ctx.fail(k.source(), full, "unknown key in a route (source, destination, amount)");
        }
    }
    if (!hasSource) ctx.fail(t.source(), prefix + "source", "missing");
    if (!hasDestination) ctx.fail(t.source(), prefix + "destination", "missing");
    return r;
}

std::set<std::string> groupsOf(const Table& table) {
    std::set<std::string> g;
    for (const Param& p : table.params) g.insert(p.group);
    return g;
}

}  // namespace

// The table's defaults go in first because they set the mode bytes, from which the two shaper
// steps then choose a and b. Both parsing and writing start from this patch, so a value left out
// by one is restored by the other.
PatchData defaultPatch() {
    PatchData p;
    applyDefaults(patchTable(), p.params.data());
    applyShaperDefaults(nullptr, p.params.data(), shaperModeOffset("shaper"));
    applyShaperDefaults(nullptr, p.params.data(), shaperModeOffset("channel_shaper"));
    return p;
}

std::array<uint8_t, kGlobalParamCount> defaultGlobals() {
    std::array<uint8_t, kGlobalParamCount> g{};
    applyDefaults(globalTable(), g.data());
    return g;
}

// Rewrites the library's syntax error as a ToolError in the same "name, line" form as Context's,
// so callers handle one exception type.
toml::table parseTomlText(const std::string& text, const std::string& name) {
    try {
        return toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        throw ToolError(name + ", line " + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
    }
}

std::vector<PatchData> parsePatchText(const std::string& text, const std::string& name) {
    const toml::table root = parseTomlText(text, name);
    const Context ctx(name);
    const std::set<std::string> groups = groupsOf(patchTable());
    for (auto&& [k, node] : root)
        if (k.str() != "patch") ctx.fail(k.source(), std::string(k.str()), "unknown key (patches are [[patch]] tables)");
    const toml::array* list = root["patch"].as_array();
    // A text without any patch gives an empty list, not an error. This comes before the type
    // check, which would otherwise follow a null pointer to the missing key.
    if (!root.contains("patch")) return {};
    if (!list) ctx.fail(root.get("patch")->source(), "patch", "must be an array of tables ([[patch]])");

    // Keyed by program, so the tables may stand in any order in the text and still come out
    // ascending.
    std::map<int, PatchData> byProgram;
    for (size_t i = 0; i < list->size(); ++i) {
        const toml::table* t = (*list)[i].as_table();
        if (!t) ctx.fail((*list)[i].source(), "patch", "must be a table");
        PatchData patch = defaultPatch();
        const toml::node* programNode = t->get("program");
        if (!programNode) ctx.fail(t->source(), "patch.program", "missing");
        const uint8_t program = ctx.byteValue(*programNode, "patch.program", kByteMax);
        // byteValue has already refused negatives and anything above 255; this narrows the range
        // further to MIDI's 128 programs.
        if (program > 127) ctx.fail(programNode->source(), "patch.program", "must be 0 to 127");
        patch.program = program;
        const std::string prefix = "patch[program " + std::to_string(program) + "].";
        if (byProgram.count(program)) ctx.fail(programNode->source(), "patch.program", "program " + std::to_string(program) + " given twice");
        for (auto&& [k, node] : *t) {
            const std::string key(k.str());
            // The program was read above, since messages about the other keys quote it. A name is
            // accepted but not kept, so writePatchText cannot give it back.
            if (key == "program" || key == "name") continue;
            if (key == "polyphony") {
                patch.polyphony = ctx.byteValue(node, prefix + key, kByteMax);
                if (patch.polyphony == 0) ctx.fail(node.source(), prefix + key, "must be 1 or more");
            } else if (key == "route") {
                const toml::array* routes = node.as_array();
                if (!routes) ctx.fail(node.source(), prefix + key, "must be an array of tables ([[patch.route]])");
                // The bank stores the number of routes in one byte, so 255 is the most a patch can
                // hold.
                if (routes->size() > 255) ctx.fail(node.source(), prefix + key, "more than 255 routes");
                for (size_t r = 0; r < routes->size(); ++r) {
                    const toml::table* rt = (*routes)[r].as_table();
                    if (!rt) ctx.fail((*routes)[r].source(), prefix + key, "must be a table");
                    patch.routes.push_back(readRoute(ctx, *rt, prefix + "route[" + std::to_string(r) + "]."));
                }
            } else if (groups.count(key)) {
                const toml::table* group = node.as_table();
                if (!group) ctx.fail(node.source(), prefix + key, "must be a table ([patch." + key + "])");
                readGroup(ctx, patchTable(), key, *group, prefix + key + ".", patch.params.data());
            } else {
                ctx.fail(k.source(), prefix + key, "unknown key or group (see docs/patches.md)");
            }
        }
        // Runs after the loop over all keys, when both mode bytes are final. A shaper whose table
        // is absent gives null here and gets the defaults of its default mode.
        for (const char* shaper : {"shaper", "channel_shaper"})
            applyShaperDefaults(t->get_as<toml::table>(shaper), patch.params.data(), shaperModeOffset(shaper));
        byProgram.emplace(program, std::move(patch));
    }
    std::vector<PatchData> out;
    for (auto& [program, patch] : byProgram) {
        // The map ascends, so each program must equal the number of patches already moved out.
        // With programs 0 and 2, the second step finds 2 where 1 is due and names 1 as missing.
        // The bank needs this because a patch's position there is its program number.
        if (program != int(out.size()))
            throw ToolError(name + ": programs must run 0, 1, 2, ... without gaps; program " +
                            std::to_string(out.size()) + " is missing");
        out.push_back(std::move(patch));
    }
    return out;
}

std::vector<PatchData> readPatchFile(const std::string& path) {
    return parsePatchText(readWholeFile(path), path);
}

std::array<uint8_t, kGlobalParamCount> readGlobals(const toml::table& song, const std::string& name,
                                               const std::vector<std::string>& songKeys) {
    const Context ctx(name);
    std::array<uint8_t, kGlobalParamCount> g = defaultGlobals();
    const std::set<std::string> groups = groupsOf(globalTable());
    for (auto&& [k, node] : song) {
        const std::string key(k.str());
        // Top-level keys listed in songKeys belong to other readers and are skipped; whatever
        // remains must be a global group. A new song key has to be added to that list, or it is
        // refused here as unknown.
        bool songKey = false;
        for (const std::string& s : songKeys) songKey = songKey || s == key;
        if (songKey) continue;
        if (!groups.count(key)) ctx.fail(k.source(), key, "unknown key or group (see docs/patches.md)");
        const toml::table* group = node.as_table();
        if (!group) ctx.fail(node.source(), key, "must be a table ([" + key + "])");
        readGroup(ctx, globalTable(), key, *group, key + ".", g.data());
    }
    return g;
}

std::string tomlQuote(const std::string& s) {
    std::string out = "\"";
    // Unsigned matters: where char is signed, UTF-8 bytes would be negative, fall below 0x20 and
    // be escaped by mistake.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

namespace {

// The reverse of paramValue. A byte with no word for it, such as an unnamed mode, is written as a
// number, so no value is lost from the text.
std::string valueText(const Param& p, uint8_t v) {
    if (p.kind == Kind::Switch && v <= 1) return v ? "true" : "false";
    if (p.kind == Kind::Choice)
        for (const ModeName& c : p.choices)
            if (c.value == v) return tomlQuote(c.name);
    return std::to_string(v);
}

// Writes the groups of a table in order, each with the values that differ
// from their defaults; header(group) gives the table header line.
void writeGroups(std::ostringstream& out, const Table& table, const uint8_t* bytes, const uint8_t* defaults,
                 const std::string& headerPrefix) {
    // Groups are written in the order in which they first appear in the table.
    std::vector<std::string> order;
    for (const Param& p : table.params)
        if (std::find(order.begin(), order.end(), p.group) == order.end()) order.push_back(p.group);
    for (const std::string& group : order) {
        std::string lines;
        uint8_t shaperMode = 0;
        for (const Param& p : table.params) {
            if (p.group != group) continue;
            const uint8_t v = bytes[p.index];
            // The mode's row must come before a and b in the table, because their names and
            // defaults are looked up with the mode seen so far.
            if (isShaperMode(p)) shaperMode = v;
            uint8_t def = defaults[p.index];
            std::string key = p.key;
            if (p.kind == Kind::ShaperA || p.kind == Kind::ShaperB) {
                const ShaperValueNames names = shaperValueNames(shaperMode);
                // Compared with the default of this patch's mode, not of the default patch, since
                // that is what a reader fills in when the key is left out. Using the other default
                // could drop a value that differs from what reading restores.
                def = p.kind == Kind::ShaperA ? names.defaultA : names.defaultB;
                const char* named = p.kind == Kind::ShaperA ? names.a : names.b;
                if (named) key = named;
            }
            if (v == def) continue;
            lines += key + " = " + valueText(p, v) + "\n";
        }
        // The lines are gathered first so that a group with nothing to say gets no header.
        if (!lines.empty()) out << "\n[" << headerPrefix << group << "]\n" << lines;
    }
}

}  // namespace

std::string writePatchText(const std::vector<PatchData>& patches) {
    std::ostringstream out;
    out << "# Patches: one [[patch]] per program; names and ranges in docs/patches.md.\n"
           "# Parameters left out take their defaults.\n";
    const PatchData defaults = defaultPatch();
    for (const PatchData& p : patches) {
        // These two keys must precede the group headers, since in TOML a key belongs to the last
        // header above it. Polyphony is cast because a uint8_t would be streamed as a character.
        out << "\n[[patch]]\nprogram = " << p.program << "\npolyphony = " << int(p.polyphony) << "\n";
        writeGroups(out, patchTable(), p.params.data(), defaults.params.data(), "patch.");
        for (const RouteData& r : p.routes) {
            out << "\n[[patch.route]]\nsource = "
                << (r.source < kSourceNameCount ? tomlQuote(kSourceNames[r.source]) : std::to_string(r.source));
            std::string destination = std::to_string(r.destination);
            // Uses the table's own key, so a shaper destination is written as a or b whatever the
            // mode. A byte that matches no parameter stays a number, which readRoute also accepts.
            for (const Param& q : patchTable().params)
                if (q.index == r.destination) destination = tomlQuote(q.group + "." + q.key);
            out << "\ndestination = " << destination << "\namount = " << int(r.amount) << "\n";
        }
    }
    return out.str();
}

std::string writeGlobalsText(const std::array<uint8_t, kGlobalParamCount>& globals) {
    std::ostringstream out;
    const std::array<uint8_t, kGlobalParamCount> defaults = defaultGlobals();
    // With no prefix the headers are plain [group] lines that can stand in song.toml. If all
    // values are defaults, the result is an empty string.
    writeGroups(out, globalTable(), globals.data(), defaults.data(), "");
    return out.str();
}

namespace {
// Splits the parameters into the voice part and the channel part at kVoiceParamCount. The program
// number is not carried over, so the order of the patches has to supply it.
PatchBytes toPatchBytes(const PatchData& p) {
    PatchBytes b;
    std::copy(p.params.begin(), p.params.begin() + kVoiceParamCount, b.voice.begin());
    std::copy(p.params.begin() + kVoiceParamCount, p.params.end(), b.channel.begin());
    b.polyphony = p.polyphony;
    for (const RouteData& r : p.routes) b.routes.push_back({r.source, r.amount, r.destination});
    return b;
}
}  // namespace

// The patches must already be in program order from 0 without gaps, as parsePatchText returns
// them. No patches give no bytes at all, which patchesFromBank reads back as an empty list.
std::vector<uint8_t> bankOf(const std::vector<PatchData>& patches) {
    if (patches.empty()) return {};
    std::vector<PatchBytes> bytes;
    for (const PatchData& p : patches) bytes.push_back(toPatchBytes(p));
    return buildPatchBank(bytes);
}

// Decodes a bank and accepts it only if packing the result gives the same bytes. An empty list can
// mean an empty bank or a refusal, so callers must look at problem, which is cleared on entry and
// set only on refusal.
std::vector<PatchData> patchesFromBank(const uint8_t* bank, size_t size, std::string& problem) {
    std::vector<PatchData> patches;
    problem.clear();
    if (size == 0) return patches;
    auto refuse = [&](std::string why) {
        problem = std::move(why);
        return std::vector<PatchData>{};
    };
    // The bank begins with one 32-bit offset per program and the first patch follows directly, so
    // the first offset also gives the table's size: 12 means 12 / 4 = 3 programs. A bank too short
    // for one offset yields 0 and is refused below.
    const uint32_t first = size >= 4 ? readLe32(bank) : 0;
    if (first < 4 || first % 4 != 0 || first > size) return refuse("the patch bank's offset table is not one pack writes");
    const uint32_t programs = first / 4;
    if (programs > 128) return refuse(std::to_string(programs) + " programs in the patch bank; patches.toml holds 0 to 127");
    for (uint32_t p = 0; p < programs; ++p) {
        const uint32_t off = readLe32(bank + 4 * p);
        // The order of the tests matters. The offset is checked first so that size - off cannot
        // wrap below zero, then the fixed part, and only then is the route count read to check
        // that the routes fit too.
        if (off > size || size - off < Patch::kRoutesOffset ||
            size - off < Patch::kRoutesOffset + Patch::kRouteSize * size_t(bank[off + Patch::kRouteCountOffset]))
            return refuse("program " + std::to_string(p) + "'s patch lies outside the patch bank");
        PatchData patch;
        patch.program = int(p);
        std::copy(bank + off, bank + off + Patch::kParamEnd, patch.params.begin());
        patch.polyphony = bank[off + Patch::kPolyphonyOffset];
        // Refused here because parsePatchText would reject the text written from such a patch.
        if (patch.polyphony == 0) return refuse("program " + std::to_string(p) + " has polyphony 0, which patches.toml refuses");
        for (int i = 0; i < bank[off + Patch::kRouteCountOffset]; ++i) {
            const uint8_t* route = bank + off + Patch::kRoutesOffset + Patch::kRouteSize * i;
            patch.routes.push_back({route[0], route[1], route[2]});
        }
        patches.push_back(std::move(patch));
    }
    // Rebuilding and comparing catches what the bounds checks let through, such as two programs
    // sharing one patch or unused bytes between patches, which would be lost on the way through
    // text.
    if (bankOf(patches) != std::vector<uint8_t>(bank, bank + size))
        return refuse("the patch bank is not laid out as pack writes it (patches shared, out of program order, or with bytes between them)");
    return patches;
}
