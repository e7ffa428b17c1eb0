// The parameter table: one row per byte, sane ranges and names, the units it
// shares between groups, and docs/patches.md saying the same as the table.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "synth/GlobalParams.h"
#include "synth/ParamTable.h"
#include "synth/Patch.h"

namespace {

// Checks that row i describes byte i, so a table can be indexed by byte offset, and that no group
// and key pair occurs twice. A failed ASSERT leaves only this helper; the calling test goes on to
// its next statement.
void expectWellFormed(std::span<const ParamInfo> table, size_t size) {
    ASSERT_EQ(table.size(), size);
    std::set<std::string> names;
    for (size_t i = 0; i < table.size(); ++i) {
        const ParamInfo& p = table[i];
        // Has to stop here on a null key, since the next line builds a string from it.
        ASSERT_NE(p.key, nullptr) << "byte " << i << " has no row";
        const std::string name = std::string(p.group) + "." + p.key;
        EXPECT_EQ(p.offset, int(i)) << name;
        EXPECT_TRUE(names.insert(name).second) << name << " twice";
        EXPECT_LE(p.min, p.defaultValue) << name;
        EXPECT_LE(p.defaultValue, p.max) << name;
        EXPECT_NE(std::string(p.meaning), "") << name;
        EXPECT_EQ(p.kind == ParamKind::Mode, !p.modes.empty()) << name;
        if (p.kind == ParamKind::Switch) {
            EXPECT_EQ(p.max, 1) << name;
        }
        std::set<std::string> modeNames;
        for (size_t m = 0; m < p.modes.size(); ++m) {
            // A mode's value is its position in the list; defaultText relies on this when it
            // indexes the modes by the default value.
            EXPECT_EQ(p.modes[m].value, m) << name << " " << p.modes[m].name;
            EXPECT_TRUE(modeNames.insert(p.modes[m].name).second) << name << " " << p.modes[m].name;
        }
        if (!p.modes.empty()) {
            // The maximum may lie above the last named mode, so a byte can have valid values
            // without a name, but each named mode must be reachable: four modes need a maximum of
            // at least 3.
            EXPECT_GE(p.max, p.modes.back().value) << name;
        }
    }
}

TEST(ParamTable, EveryByteHasOneRow) {
    // The song image fixes the layout: 59 voice and 25 channel bytes, polyphony, route count.
    static_assert(Patch::kChannelParamBase == 59 && Patch::kPolyphonyOffset == 84 && Patch::kRoutesOffset == 86);
    expectWellFormed(patchParams(), Patch::kRoutesOffset);
    expectWellFormed(globalParams(), kGlobalParamCount);
    EXPECT_EQ(findParam(patchParams(), "patch", "polyphony")->offset, Patch::kPolyphonyOffset);
    EXPECT_EQ(findParam(patchParams(), "channel", "level")->offset, Patch::kChannelParamBase);
    // Offset 58, the last voice byte, directly before the channel bytes begin at 59.
    EXPECT_EQ(findParam(patchParams(), "voice", "osc_key_sync")->offset, Patch::kChannelParamBase - 1);
    EXPECT_EQ(findParam(patchParams(), "osc1", "cutoff"), nullptr);
}

// The shaper and compressor appear twice; both copies must say the same.
TEST(ParamTable, SharedUnitsAgree) {
    // Only the first copy's table varies; the other copy is looked up in the patch table in both
    // cases.
    const struct {
        std::span<const ParamInfo> table;
        const char* group;
        const char* other;
    } pairs[] = {{patchParams(), "shaper", "channel_shaper"}, {globalParams(), "master_compressor", "compressor"}};
    for (const auto& pair : pairs) {
        int rows = 0;
        for (const ParamInfo& p : pair.table) {
            if (std::string(p.group) != pair.group) continue;
            ++rows;
            const ParamInfo* q = findParam(patchParams(), pair.other, p.key);
            ASSERT_NE(q, nullptr) << pair.other << "." << p.key;
            EXPECT_EQ(p.defaultValue, q->defaultValue) << p.key;
            EXPECT_EQ(p.max, q->max) << p.key;
            // Compares addresses, not contents: both rows must refer to one shared list of modes,
            // so an equal second list would fail.
            EXPECT_EQ(p.modes.data(), q->modes.data()) << p.key;
        }
        // Without this, a group name that matches no row would let the loop pass with nothing
        // compared.
        EXPECT_GT(rows, 3) << pair.group;
    }
}

// The tables of docs/patches.md: group, key, range and default of every row
// that names one key.
struct DocRow {
    std::string group, key, range, def;
    int line;
};

// Splits a table line at its bars and trims the spaces. Starting at 1 skips the leading bar, and
// text behind the last bar is dropped: "| a |  | b |" gives "a", "" and "b".
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 1;
    for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1) {
        std::string c = line.substr(start, bar - start);
        c.erase(0, c.find_first_not_of(' '));
        c.erase(c.find_last_not_of(' ') + 1);
        out.push_back(c);
    }
    return out;
}

// Collects one DocRow per group and key. A file that can't be opened gives no rows, which the
// caller's minimum row count turns into a failure.
std::vector<DocRow> docRows() {
    std::ifstream in(TUNEPACK_SOURCE_DIR "/docs/patches.md");
    std::vector<DocRow> rows;
    std::vector<std::string> groups;
    // Takes the name out of the brackets without its "patch." prefix, so both `[patch.lfo]` and
    // `[lfo]` give "lfo", as the table spells its groups.
    const std::regex groupRe(R"(`\[(?:patch\.)?([a-z0-9_]+)\]`)");
    const std::regex keyRe(R"(^`([a-z0-9_]+)`$)");
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        if (line.rfind("| ", 0) != 0) continue;
        const std::vector<std::string> c = cells(line);
        // The last column may hold a '|' of its own (|wet|).
        if (c.size() < 5 || c[0] == "Group") continue;
        // An empty first cell keeps the groups of the row above. A filled cell without a bracketed
        // name leaves the list empty, so the rows under it are dropped.
        if (!c[0].empty()) {
            groups.clear();
            for (std::sregex_iterator it(c[0].begin(), c[0].end(), groupRe), end; it != end; ++it)
                groups.push_back((*it)[1]);
        }
        std::smatch key;
        if (!std::regex_match(c[1], key, keyRe)) continue;  // "(as ...)" or a shaper value's aliases
        // A cell naming two groups yields two rows with the same line number, each checked against
        // its own table entry.
        for (const std::string& g : groups) rows.push_back({g, key[1], c[2], c[3], n});
    }
    return rows;
}

// Builds the range exactly as the document must spell it: a value from 0 to 127 gives "0 to 127",
// a mode its quoted names in table order, separated by commas.
std::string rangeText(const ParamInfo& p) {
    if (p.kind == ParamKind::Switch) return "`true`/`false`";
    if (p.kind == ParamKind::Value) return std::to_string(p.min) + " to " + std::to_string(p.max);
    std::string names;
    for (const ModeName& m : p.modes) names += std::string(names.empty() ? "" : ", ") + "`\"" + m.name + "\"`";
    return names;
}

std::string defaultText(const ParamInfo& p) {
    if (p.kind == ParamKind::Switch) return p.defaultValue ? "`true`" : "`false`";
    if (p.kind == ParamKind::Mode) return std::string("`\"") + p.modes[p.defaultValue].name + "\"`";
    return std::to_string(p.defaultValue);
}

TEST(ParamTable, PatchDocumentationSaysWhatTheTableSays) {
    const std::vector<DocRow> rows = docRows();
    ASSERT_GT(rows.size(), 50u);
    // Holds addresses of table entries, so the final loop finds a row only because findParam
    // returns pointers into the same tables.
    std::set<const ParamInfo*> documented;
    for (const DocRow& row : rows) {
        // The global table is asked first; a name found in neither falls through to the patch
        // table and fails the assertion below.
        const bool global = findParam(globalParams(), row.group, row.key) != nullptr;
        const ParamInfo* p = findParam(global ? globalParams() : patchParams(), row.group, row.key);
        ASSERT_NE(p, nullptr) << "docs/patches.md line " << row.line << ": " << row.group << "." << row.key;
        documented.insert(p);
        // A mode's range may go on to say what its unnamed values do.
        EXPECT_EQ(row.range.substr(0, rangeText(*p).size()), rangeText(*p)) << "line " << row.line;
        EXPECT_EQ(row.def, defaultText(*p)) << "line " << row.line;
    }
    // Every row but the route count, the repeated units (documented as "as
    // ...") and the shaper values named by mode.
    for (std::span<const ParamInfo> table : {patchParams(), globalParams()}) {
        for (const ParamInfo& p : table) {
            const std::string group = p.group, key = p.key;
            if (group == "patch" || group == "channel_shaper" || group == "master_compressor") continue;
            if (group == "shaper" && (key == "a" || key == "b")) continue;
            EXPECT_TRUE(documented.count(&p)) << group << "." << key << " is not in docs/patches.md";
        }
    }
}

}  // namespace
