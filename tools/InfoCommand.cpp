// `tunepack info IMAGE [--json]`: what a song image holds.
#include "tools/InfoCommand.h"

#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "player/TrackTable.h"
#include "synth/ParamTable.h"
#include "synth/Patch.h"
#include "tools/Commands.h"
#include "tools/ImageFile.h"

namespace {

// Indexed by array kind from kNotes to kBends, so the names must stand in that order. Any entry
// past these three is a null pointer and must not be used as a key.
const char* const kArrayKeys[kArraysPerChannel] = {"notes", "programChanges", "pitchBends"};

// One tempo record unpacked for printing. The tick is absolute, while the track itself holds steps
// from record to record.
struct TempoInfo {
    uint32_t tick;
    uint32_t microsPerQuarter;
    uint8_t numerator, denominator, extra;
};

// The caller passes the tick because it is a running sum of timeDelta over records 0 to i, which
// cannot be read from record i alone.
TempoInfo tempoRecord(const TrackTable& t, uint32_t i, uint32_t tick) {
    const uint8_t* track = t.tempoTrack;
    const uint32_t n = t.tempoCount;
    return {tick, tempoAt(track, n, i), timeSignatureAt(track, n, i, 0),
            timeSignatureAt(track, n, i, 1), timeSignatureAt(track, n, i, 2)};
}

// The seven controllers the image holds, by their MIDI numbers.
constexpr int kControllers = 7;
// Entry k names controller k + 1: index 0 is cc1, modulation, and index 6 is cc7, volume. Both
// output forms count on this shift.
const char* const kControllerNames[kControllers] = {"modulation", "breath",      "unassigned", "foot",
                                                    "portamento time", "data entry", "volume"};

// A text's bytes as characters U+0000 to U+00FF, so that JSON shows every
// byte, whatever it is.
std::string latin1ToUtf8(const char* text) {
    std::string out;
    // The bytes are read as unsigned, because a signed char above 0x7F would compare below 0x80
    // and shift wrongly. The text ends at its first zero byte.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p < 0x80) {
            out += char(*p);
        } else {
            // Two bytes carry the eight bits, the top two in the first: 0xE9 gives 0xC0 | 3 =
            // 0xC3, then 0x80 | 0x29 = 0xA9.
            out += char(0xC0 | (*p >> 6));
            out += char(0x80 | (*p & 0x3F));
        }
    }
    return out;
}

// Plain text shows a text between quotes, with bytes outside printable ASCII as \xNN.
std::string quoted(const char* text) {
    std::string out = "\"";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        // The quote and the backslash are escaped too, so a quote inside the text cannot pass for
        // its end, nor a literal backslash for an escape. A line feed comes out as \x0A.
        if (*p < 0x20 || *p >= 0x7F || *p == '"' || *p == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", *p);
            out += escaped;
        } else {
            out += char(*p);
        }
    }
    return out + "\"";
}

}  // namespace

// The image is unpacked once into a TrackTable, and both output forms read from that.
// readSongImage gets a pointer without a length, so pass only bytes that readImageFile has
// accepted.
std::string describeImage(const ImageFile& file, bool json) {
    auto table = std::make_unique<TrackTable>();
    readSongImage(file.bytes.data(), *table);  // the file passed the check
    const TrackTable& t = *table;
    const uint32_t programs = Patch::programCount(t.patchBank);
    // An image may have no text block. Its count then is 0, and the loops over t.texts do not run.
    const uint32_t textCount = t.textBlock != nullptr ? readLe32(t.textBlock) : 0;

    std::string out;
    auto add = [&out](const std::string& s) { out += s; };
    auto num = [](uint64_t v) { return std::to_string(v); };

    // Running sum of the tempo deltas. Both forms use it, but the JSON branch returns before the
    // plain one starts, so it is summed once per call.
    uint32_t tick = 0;
    if (json) {
        // The ordered type keeps keys in the order they are set here; the plain json type would
        // sort them by name.
        nlohmann::ordered_json doc;
        doc["ticksPerQuarterNote"] = t.ticksPerQuarter;
        doc["endTick"] = t.endTick;
        // Set to an empty array first, so that an image without tempo records shows [] and still
        // has the key.
        doc["tempo"] = nlohmann::ordered_json::array();
        for (uint32_t i = 0; i < t.tempoCount; ++i) {
            tick += timeDelta(t.tempoTrack, t.tempoCount, i);
            const TempoInfo r = tempoRecord(t, i, tick);
            doc["tempo"].push_back({{"tick", r.tick},
                                    {"microsecondsPerQuarterNote", r.microsPerQuarter},
                                    {"numerator", r.numerator},
                                    {"denominator", r.denominator},
                                    {"furtherByte", r.extra}});
        }
        for (int c = 0; c < kTrackChannels; ++c) {
            // The note count decides for the whole channel: without notes, all its counts are
            // shown as 0, whatever the table's other arrays say.
            const bool stored = t.arrays[c][kNotes].count != 0;
            auto count = [&](int k) { return stored ? t.arrays[c][k].count : 0u; };
            nlohmann::ordered_json channel{{"channel", c}};
            for (int k = kNotes; k <= kBends; ++k) channel[kArrayKeys[k]] = count(k);
            channel["controllers"] = nlohmann::ordered_json::array();
            for (int k = 0; k < kControllers; ++k)
                channel["controllers"].push_back(
                    {{"number", k + 1}, {"name", kControllerNames[k]}, {"events", count(kController1 + k)}});
            // No empty array is set up for this key: push_back on a null value turns it into an
            // array.
            doc["channels"].push_back(channel);
        }
        doc["globalParameters"] = nlohmann::ordered_json::object();
        // JSON gives the raw byte under "group.key", where the plain form puts a mode's name if it
        // has one.
        for (const ParamInfo& p : globalParams())
            doc["globalParameters"][std::string(p.group) + "." + p.key] = t.globalBlock[p.offset];
        doc["sections"] = {{"globalParameterBlock", file.globalBlockSize},
                           {"patchBank", file.patchBankSize},
                           {"textBlock", file.textBlockSize}};
        doc["patches"] = nlohmann::ordered_json::array();
        for (uint32_t p = 0; p < programs; ++p) {
            const uint8_t* patch = Patch::find(t.patchBank, programs, int(p));
            doc["patches"].push_back({{"program", p},
                                      {"polyphony", patch[Patch::kPolyphonyOffset]},
                                      {"routes", patch[Patch::kRouteCountOffset]}});
        }
        doc["texts"] = nlohmann::ordered_json::array();
        // dump() throws on a string that is not valid UTF-8, so a text with bytes from 0x80 up has
        // to be converted before it goes in.
        for (uint32_t i = 0; i < textCount; ++i) doc["texts"].push_back(latin1ToUtf8(t.texts[i]));
        return doc.dump() + "\n";
    }

    add("ticks per quarter note: " + num(t.ticksPerQuarter) + "\n");
    add("end tick: " + num(t.endTick) + "\n");
    add("tempo records: " + num(t.tempoCount) + "\n");
    for (uint32_t i = 0; i < t.tempoCount; ++i) {
        tick += timeDelta(t.tempoTrack, t.tempoCount, i);
        const TempoInfo r = tempoRecord(t, i, tick);
        add("  tick " + num(r.tick) + ": " + num(r.microsPerQuarter) + " us per quarter note, time signature " +
            num(r.numerator) + "/" + num(r.denominator) + ", further byte " + num(r.extra) + "\n");
    }
    add("channel  notes  programs  bends   cc1  cc2  cc3  cc4  cc5  cc6  cc7\n");
    for (int c = 0; c < kTrackChannels; ++c) {
        const bool stored = t.arrays[c][kNotes].count != 0;
        auto count = [&](int k) { return stored ? t.arrays[c][k].count : 0u; };
        char line[160];
        // The widths match the heading above: 7 for the channel, then 7, 10 and 7 counting the
        // leading spaces. The closing space and the five-wide controller columns put each count
        // under the last character of its heading.
        std::snprintf(line, sizeof line, "%7d %6u %9u %6u ", c, count(kNotes), count(kPrograms), count(kBends));
        add(line);
        for (int k = 0; k < kControllers; ++k) {
            std::snprintf(line, sizeof line, " %4u", count(kController1 + k));
            add(line);
        }
        add("\n");
    }
    add("controllers:");
    for (int k = 0; k < kControllers; ++k)
        add(std::string(k ? "," : "") + " cc" + num(k + 1) + " " + kControllerNames[k]);
    add("\n");
    add("global parameter block: " + num(file.globalBlockSize) + " bytes\n");
    // As the player reads them (a short block is padded with neutral values),
    // modes by name.
    add("global parameters:");
    for (const ParamInfo& p : globalParams()) {
        // A value with a mode name is shown by that name, another as a number. A parameter without
        // modes has an empty list, so no value is below its size and the number is printed.
        const uint8_t v = t.globalBlock[p.offset];
        const std::string value = v < p.modes.size() ? p.modes[v].name : num(v);
        // Offset 0 stands for "first in the list", so the commas come out right only while the
        // parameter at offset 0 is listed first.
        add(std::string(p.offset ? "," : "") + " " + p.group + "." + p.key + " " + value);
    }
    add("\n");
    add("patch bank: " + num(file.patchBankSize) + " bytes\n");
    add("text block: " + num(file.textBlockSize) + " bytes\n");
    add("patches: " + num(programs) + "\n");
    for (uint32_t p = 0; p < programs; ++p) {
        const uint8_t* patch = Patch::find(t.patchBank, programs, int(p));
        add("  program " + num(p) + ": polyphony " + num(patch[Patch::kPolyphonyOffset]) + ", " +
            num(patch[Patch::kRouteCountOffset]) + " routes\n");
    }
    add("texts: " + num(textCount) + "\n");
    for (uint32_t i = 0; i < textCount; ++i) add("  " + num(i) + ": " + quoted(t.texts[i]) + "\n");
    return out;
}

void addInfoCommand(CLI::App& app) {
    struct Options {
        std::string image;
        bool json = false;
    };
    // The parser writes into these fields and the callback reads them after this function has
    // returned. The callback's copy of the pointer keeps them alive until then.
    auto options = std::make_shared<Options>();
    CLI::App* cmd = app.add_subcommand("info", "Show what a song image holds");
    cmd->add_option("IMAGE", options->image, "Song image file, or a song.toml to pack in memory")->required();
    cmd->add_flag("--json", options->json, "Write the description as JSON");
    cmd->callback([options] {
        // The whole description is built before any of it is written, so an unreadable image
        // leaves standard output empty. The temporary ImageFile lives until describeImage returns,
        // and the string owns its characters.
        const std::string text = describeImage(readImageFile(options->image), options->json);
        std::fwrite(text.data(), 1, text.size(), stdout);
        // The text may still sit in stdout's buffer, so a failure such as a full disk can show
        // first at the flush.
        if (std::fflush(stdout) != 0) throw ToolError("info: cannot write the description");
    });
}
