/*
 * Converts a song between its source files, a SongSource in memory and the packed image. For
 * packing, readSongSource gathers song.toml, the patches and the MIDI file into a SongSource, and
 * buildImage validates it, writes the bytes and checks them. For unpacking, songFromImage decodes
 * an image into the same structure, which midiFromSong and writeSongText turn back into source
 * form. SongSource keeps each channel's events in one list per kind, with absolute ticks in
 * ascending order. Unpacking ends by packing the result again and comparing bytes, so a change to
 * what buildImage accepts or writes also changes which images can be unpacked. Problems are thrown
 * as ToolError.
 */
#include "tools/SongPack.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "player/ImageCheck.h"
#include "tools/FileKind.h"
#include "tools/ToolError.h"
#include "tools/InputFile.h"
#include "tools/MidiImport.h"

namespace {

// The largest gap between neighbouring events of one array, 16777215 ticks. The first event's gap
// is counted from tick 0.
constexpr uint32_t kMaxDelta = (1u << 24) - 1;
constexpr size_t kStreamBytes = 4096;
constexpr uint8_t kTimeSignatureClocks = 24;  // MIDI clocks per metronome click; not kept in the image
// The top bit of a MIDI file's 16-bit division selects SMPTE timing, which leaves 15 bits for
// ticks per quarter note.
constexpr uint16_t kMaxDivision = 0x7FFF;

// Indexed by event kind, so the order must follow the values of kNotes, kPrograms, kBends and
// kController1 onwards.
const char* const kArrayNames[kArraysPerChannel] = {"note",         "program change", "pitch bend",
                                                    "controller 1", "controller 2",   "controller 3",
                                                    "controller 4", "controller 5",   "controller 6",
                                                    "controller 7"};

// Largest event stream any tick writes, as the sequencer writes them: one
// event of each single-event array per stream, every note of the tick in the
// first, a status byte only when it changes, and the closing byte.
void checkStreams(const SongSource& song) {
    // The arrays are in tick order: walk them side by side, one tick at a
    // time, holding only each array's position.
    struct Cursor {
        int channel, kind;
        // Index of the first event of this array not yet counted.
        size_t next;
    };
    std::vector<Cursor> cursors;
    for (int c = 0; c < kTrackChannels; ++c)
        for (int k = 0; k < kArraysPerChannel; ++k)
            if (!song.events[c][k].empty()) cursors.push_back({c, k, 0});
    for (;;) {
        // UINT64_MAX stands for "nothing left": event ticks have 32 bits, so no real tick can
        // equal it.
        uint64_t tick = UINT64_MAX;
        for (const Cursor& cur : cursors)
            if (cur.next < song.events[cur.channel][cur.kind].size())
                tick = std::min<uint64_t>(tick, song.events[cur.channel][cur.kind][cur.next].tick);
        if (tick == UINT64_MAX) return;
        std::array<std::array<uint32_t, kArraysPerChannel>, kTrackChannels> counts{};
        for (Cursor& cur : cursors) {
            const std::vector<ImageEvent>& list = song.events[cur.channel][cur.kind];
            // An array may hold several events on one tick; all of them are counted before the
            // next tick is chosen.
            while (cur.next < list.size() && list[cur.next].tick == tick) {
                ++counts[size_t(cur.channel)][size_t(cur.kind)];
                ++cur.next;
            }
        }
        // The s-th event of a single-event array goes into stream s, so the fullest such array
        // sets the number of streams. Three controller 1 events on a tick need three streams.
        // Notes do not count here, since they all go into the first one.
        uint32_t streams = 1;
        for (int c = 0; c < kTrackChannels; ++c)
            for (int k = 1; k < kArraysPerChannel; ++k) streams = std::max(streams, counts[c][k]);
        for (uint32_t s = 0; s < streams; ++s) {
            size_t bytes = 1;  // the closing byte
            int last = -1;
            for (int c = 0; c < kTrackChannels; ++c) {
                // Adds a group's size with running status. A program change, controllers 1 and 2
                // and four notes on one channel take 1 + (1+1) + (1+2) + 2 + (1+8) = 17 bytes: the
                // second controller shares the first one's status byte, and the leading 1 is the
                // closing byte.
                auto put = [&](int status, uint32_t events, int dataBytes) {
                    if (events == 0) return;
                    if (status != last) ++bytes;
                    last = status;
                    bytes += size_t(events) * size_t(dataBytes);
                };
                // The order within a channel matters to the count, because a status byte is saved
                // only between neighbours. It is the order tickRank gives: program, controllers,
                // bend, notes.
                if (counts[c][kPrograms] > s) put(0xC0 + c, 1, 1);
                for (int k = kController1; k < kArraysPerChannel; ++k)
                    if (counts[c][k] > s) put(0xB0 + c, 1, 2);
                if (counts[c][kBends] > s) put(0xE0 + c, 1, 2);
                if (s == 0) put(0x90 + c, counts[c][kNotes], 2);
            }
            if (bytes > kStreamBytes)
                throw ToolError("tick " + std::to_string(tick) + " needs an event stream of " + std::to_string(bytes) +
                                " bytes; the player's stream holds " + std::to_string(kStreamBytes));
        }
    }
}

// The block is a 4-byte count, a 4-byte offset for each text, then the texts with a closing zero
// each. "ab" and "c" take 4 + 8 + 3 + 2 = 17 bytes. An empty list still gives 4, so buildImage
// tests for that case first.
size_t textBlockSize(const std::vector<std::string>& texts) {
    size_t size = 4 + 4 * texts.size();
    for (const std::string& t : texts) size += t.size() + 1;
    return size;
}

// A bounds-checked walk over an image from outside.
[[noreturn]] void refuseUnpack(const std::string& name, const std::string& problem) {
    throw ToolError(name + ": cannot unpack: " + problem);
}

// Takes the maximum over tempo records and events of every kind, so a tempo change after the last
// note counts too. A song with neither gives 0.
uint32_t lastEventTick(const SongSource& song) {
    uint32_t last = 0;
    for (const TempoRecord& r : song.tempo) last = std::max(last, r.tick);
    for (const auto& channel : song.events)
        for (const auto& list : channel)
            for (const ImageEvent& e : list) last = std::max(last, e.tick);
    return last;
}

}  // namespace

// The order of events that share a tick: program 0, controllers 1 to 7, bend 8, notes 9. Settings
// thus come ahead of the notes they share a tick with. The second test relies on the controllers
// having the highest kind numbers. Keep this in step with the order in checkStreams.
int tickRank(int kind) {
    if (kind == kPrograms) return 0;
    if (kind >= kController1) return 1 + kind - kController1;
    if (kind == kBends) return 8;
    return 9;
}

// MIDI channels are shown from 1 and image channels from 0, the latter only where the two differ.
// Image channel 2 fed by stored MIDI channel 9 reads "MIDI channel 10 (image channel 2)".
std::string eventPlace(const SongSource& song, int channel, int kind, uint32_t tick) {
    const int midi = song.midiChannel[size_t(channel)];
    return "MIDI channel " + std::to_string(midi + 1) +
           (midi != channel ? " (image channel " + std::to_string(channel) + ")" : "") + " " + kArrayNames[kind] +
           " at tick " + std::to_string(tick);
}

// The song's own rules are tested first, while a message can still name the channel, tick or text
// at fault. The checks on the finished bytes come last and know only the image.
std::vector<uint8_t> buildImage(const SongSource& song) {
    if (song.ticksPerQuarter == 0) throw ToolError("a time division of 0 ticks per quarter note");
    for (int c = 0; c < kTrackChannels; ++c) {
        if (!song.events[c][kNotes].empty()) continue;
        for (int k = 1; k < kArraysPerChannel; ++k)
            if (!song.events[c][k].empty())
                throw ToolError(eventPlace(song, c, k, song.events[c][k].front().tick) +
                                ": the channel has no notes, and the image stores a channel's other events only "
                                "with its notes");
    }
    for (int c = 0; c < kTrackChannels; ++c) {
        for (int k = 0; k < kArraysPerChannel; ++k) {
            uint32_t previous = 0;
            for (const ImageEvent& e : song.events[c][k]) {
                // Must come before the gap test: the ticks are unsigned, so tick 5 after tick 10
                // would otherwise give a gap of 4294967291 and the wrong message. Equal ticks are
                // allowed.
                if (e.tick < previous)
                    throw ToolError(eventPlace(song, c, k, e.tick) + ": before the event ahead of it (tick " +
                                    std::to_string(previous) + ")");
                if (e.tick - previous > kMaxDelta)
                    throw ToolError(eventPlace(song, c, k, e.tick) + ": " + std::to_string(e.tick - previous) +
                                    " ticks after the previous one; the image holds at most 2^24 - 1");
                previous = e.tick;
            }
        }
        // Must come before the program test, whose message uses size() - 1. A channel with program
        // changes is known to have notes by now, so an empty patch list stops here and that
        // subtraction cannot wrap.
        if (!song.events[c][kNotes].empty() && song.patches.empty())
            throw ToolError(eventPlace(song, c, kNotes, song.events[c][kNotes].front().tick) +
                            ": the channel plays notes but patches.toml holds no program");
        for (const ImageEvent& e : song.events[c][kPrograms])
            if (e.value >= song.patches.size())
                throw ToolError(eventPlace(song, c, kPrograms, e.tick) + ": program " + std::to_string(e.value) +
                                " is not in patches.toml (it holds programs 0 to " +
                                std::to_string(song.patches.size() - 1) + ")");
    }
    uint32_t previous = 0;
    for (const TempoRecord& r : song.tempo) {
        if (r.tick - previous > kMaxDelta)
            throw ToolError("tempo at tick " + std::to_string(r.tick) + ": more than 2^24 - 1 ticks after the previous one");
        previous = r.tick;
    }
    if (song.texts.size() > kMaxTexts)
        throw ToolError(std::to_string(song.texts.size()) + " texts; the singer reads at most " + std::to_string(kMaxTexts));
    if (!song.texts.empty() && textBlockSize(song.texts) > kMaxTextBlock)
        throw ToolError("the texts need a text block of " + std::to_string(textBlockSize(song.texts)) +
                        " bytes; the image holds at most " + std::to_string(kMaxTextBlock));
    // A zero byte closes a text in the block, so one inside the text would cut it short when read
    // back.
    for (size_t i = 0; i < song.texts.size(); ++i)
        if (song.texts[i].find('\0') != std::string::npos)
            throw ToolError("text " + std::to_string(i) + " holds a zero byte");

    ImageWriter w;
    w.ticksPerQuarter = song.ticksPerQuarter;
    w.endTick = song.endTick;
    w.tempo = song.tempo;
    for (int c = 0; c < kTrackChannels; ++c)
        for (int k = 0; k < kArraysPerChannel; ++k) w.events[c][k] = song.events[c][k];
    w.globalBlock.assign(song.globals.begin(), song.globals.end());
    w.patchBank = bankOf(song.patches);
    w.texts = song.texts;
    // The limit is the one the tools read with, so pack does not produce an image they would then
    // refuse for its size.
    if (w.size() > kMaxInputBytes)
        throw ToolError("the image would be " + std::to_string(w.size()) + " bytes, and the tools read images of at most " +
                        std::to_string(kMaxInputBytes) + " bytes (" + std::to_string(kMaxInputBytes >> 20) + " MiB)");
    checkStreams(song);
    std::vector<uint8_t> image;
    // The writer's own exception is turned into a ToolError, the type songFromImage catches when
    // it packs a song again.
    try {
        image = w.write();
    } catch (const std::invalid_argument& e) {
        throw ToolError(e.what());
    }
    const ImageCheck check = checkSongImage(image.data(), image.size());
    if (!check.ok) throw ToolError("the image would not pass the loader's check: " + check.message());
    return image;
}

// Gives a format 1 file: a tempo track first, then one track for each channel that has notes. The
// texts, globals, length and end tick have no place in it; writeSongText writes those.
MidiFile midiFromSong(const SongSource& song) {
    MidiFile midi;
    midi.format = 1;
    // The cast keeps 16 bits. songFromImage has already refused divisions above 32767, and a song
    // from elsewhere must keep to the same range.
    midi.division = uint16_t(song.ticksPerQuarter);
    MidiTrack tempo;
    for (const TempoRecord& r : song.tempo) {
        // A MIDI tempo is three bytes, highest first: 500000 microseconds become 07 A1 20 in hex.
        // Larger values than 24 bits would lose their top byte.
        tempo.addMeta(r.tick, kMetaTempo,
                      {uint8_t(r.microsPerQuarter >> 16), uint8_t(r.microsPerQuarter >> 8), uint8_t(r.microsPerQuarter)});
        // MIDI stores the denominator as a power of two, so 8 is written as 3. A denominator that
        // is not a power of two would come out as the next one up, which is why songFromImage
        // refuses it.
        uint8_t log2 = 0;
        while ((1u << log2) < r.denominator) ++log2;
        tempo.addMeta(r.tick, kMetaTimeSignature, {r.numerator, log2, kTimeSignatureClocks, r.extra});
    }
    midi.tracks.push_back(std::move(tempo));
    for (int c = 0; c < kTrackChannels; ++c) {
        // Nothing is lost for a song buildImage accepts, as it refuses other events on a channel
        // without notes.
        if (song.events[c][kNotes].empty()) continue;
        struct Item {
            uint32_t tick;
            int rank;
            MidiEvent event;
        };
        std::vector<Item> items;
        for (int k = 0; k < kArraysPerChannel; ++k) {
            for (const ImageEvent& e : song.events[c][k]) {
                MidiEvent m;
                m.tick = e.tick;
                if (k == kNotes) {
                    // The image marks a note-off by a velocity of 0. It is written as a true
                    // note-off with the release velocity 64, MIDI's middle value, since the image
                    // holds none.
                    const bool off = e.value2 == 0;
                    // The status byte carries the image channel c, not the entry in
                    // song.midiChannel.
                    m.status = uint8_t((off ? 0x80 : 0x90) + c);
                    m.data[0] = e.value;
                    m.data[1] = off ? 64 : e.value2;
                } else if (k == kPrograms) {
                    m.status = uint8_t(0xC0 + c);
                    m.data[0] = e.value;
                } else if (k == kBends) {
                    m.status = uint8_t(0xE0 + c);
                    m.data[0] = e.value;
                    m.data[1] = e.value2;
                } else {
                    m.status = uint8_t(0xB0 + c);
                    // Controller arrays follow one another from kController1, so the array's
                    // position gives controller numbers 1 to 7.
                    m.data[0] = uint8_t(k - kController1 + 1);
                    m.data[1] = e.value;
                }
                items.push_back({e.tick, tickRank(k), m});
            }
        }
        // The sort has to be stable: a note-off and a note-on on one tick have equal rank, and
        // swapping them could end the new note instead of the old one.
        std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
            return a.tick != b.tick ? a.tick < b.tick : a.rank < b.rank;
        });
        MidiTrack track;
        for (Item& i : items) track.events.push_back(std::move(i.event));
        midi.tracks.push_back(std::move(track));
    }
    return midi;
}

// A missing key means no texts and is not an error.
std::vector<std::string> readTexts(const toml::table& song, const std::string& name) {
    std::vector<std::string> texts;
    const toml::node* n = song.get("texts");
    if (!n) return texts;
    // Throws every time; the code after each call relies on that, as it goes on to use the pointer
    // just found to be null.
    auto fail = [&](const toml::node& at, const std::string& problem) {
        throw ToolError(name + ", line " + std::to_string(at.source().begin.line) + ", key texts: " + problem);
    };
    const toml::array* list = n->as_array();
    if (!list) fail(*n, "must be a list of strings");
    for (size_t i = 0; i < list->size(); ++i) {
        const auto s = (*list)[i].as_string();
        if (!s) fail((*list)[i], "entry " + std::to_string(i) + " must be a string");
        const std::string& t = s->get();
        // Plain char may be signed, which would make such bytes negative, hence the cast. "né" in
        // UTF-8 is refused at byte 1. A zero byte passes here and is left to buildImage.
        for (size_t at = 0; at < t.size(); ++at)
            if (static_cast<unsigned char>(t[at]) >= 0x80)
                fail((*list)[i], "entry " + std::to_string(i) + ", byte " + std::to_string(at) +
                                     ": a byte of 128 or more (phoneme texts are ASCII)");
        texts.push_back(t);
    }
    return texts;
}

// Each text gets its own line and a trailing comma, which TOML allows in arrays. An empty list
// gives "texts = []", which readTexts reads back as no texts.
std::string writeTextsText(const std::vector<std::string>& texts) {
    std::string out = "texts = [";
    for (size_t i = 0; i < texts.size(); ++i) out += (i ? ",\n  " : "\n  ") + tomlQuote(texts[i]);
    out += texts.empty() ? "]\n" : ",\n]\n";
    return out;
}

SongSource readSongSource(const std::string& songPath, PackReport& report) {
    const std::string contents = readWholeFile(songPath);
    // The kind is judged from the contents before parsing, so that someone who names the MIDI file
    // or the image gets told so instead of seeing a TOML syntax error.
    switch (guessFileKind(reinterpret_cast<const uint8_t*>(contents.data()), contents.size())) {
        case FileKind::midi:
            throw ToolError(songPath + ": a Standard MIDI File, not a song.toml; pack takes a song.toml " +
                            "whose midi key names the MIDI file");
        case FileKind::songImage:
            throw ToolError(songPath + ": a song image, not a song.toml; info, events, render and play take " +
                            "the image, and `tunepack unpack` writes its song.toml");
        case FileKind::other:
            throw ToolError(songPath + ": not a text file, so not a song.toml");
        case FileKind::text:
            break;
    }
    toml::table root;
    try {
        root = toml::parse(contents, songPath);
    } catch (const toml::parse_error& e) {
        throw ToolError(songPath + ", line " + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
    }
    auto fail = [&](const toml::node& node, const std::string& key, const std::string& problem) -> void {
        throw ToolError(songPath + ", line " + std::to_string(node.source().begin.line) + ", key " + key + ": " + problem);
    };
    auto text = [&](const char* key) {
        const toml::node* n = root.get(key);
        if (!n) throw ToolError(songPath + ": key " + std::string(key) + " is missing");
        if (!n->is_string()) fail(*n, key, "must be a string (a path relative to this file)");
        return n->as_string()->get();
    };
    // An absent key gives no value, distinct from a written 0. The range is tested on the 64-bit
    // number, before the cast to 32 bits could cut it.
    auto number = [&](const char* key, int64_t max) -> std::optional<uint32_t> {
        const toml::node* n = root.get(key);
        if (!n) return std::nullopt;
        const auto v = n->as_integer();
        if (!v || v->get() < 0 || v->get() > max) fail(*n, key, "must be a whole number 0 to " + std::to_string(max));
        return uint32_t(v->get());
    };
    SongSource song;
    // File names are taken relative to song.toml's directory, not the working directory. An
    // absolute name replaces the directory altogether.
    const std::filesystem::path dir = std::filesystem::path(songPath).parent_path();
    const std::string midiPath = (dir / text("midi")).string();
    const std::string patchPath = (dir / text("patches")).string();
    song.inputs = {songPath, midiPath, patchPath};
    song.lengthMs = number("length_ms", 0xFFFFFFFFll).value_or(0);
    // Stays optional, unlike length_ms: an end tick of 0 and no end tick are different things.
    song.endTick = number("end_tick", 0xFFFFFFFFll);
    song.texts = readTexts(root, songPath);
    // The keys of song.toml that are not globals, handed to readGlobals together with the MIDI
    // mapping's keys. A new key read here belongs in this list too.
    std::vector<std::string> songKeys = {"midi", "patches", "length_ms", "end_tick", "texts"};
    songKeys.insert(songKeys.end(), kMidiMappingKeys.begin(), kMidiMappingKeys.end());
    song.globals = readGlobals(root, songPath, songKeys);
    const MidiMapping mapping = readMidiMapping(root, songPath);
    song.patches = readPatchFile(patchPath);
    const MidiFile midi = readMidiFile(midiPath);
    // Only the conversion's errors get the song's path in front here; the reads above it stay
    // outside the try block and pass their messages on unchanged.
    try {
        songFromMidi(midi, mapping, song, report);
    } catch (const ToolError& e) {
        throw ToolError(songPath + ": " + e.what());
    }
    return song;
}

// The pedal and bend clauses appear only when their counts are above 0.
std::string packSummary(const std::string& imagePath, size_t imageBytes, const PackReport& report) {
    std::string s = imagePath + ": " + std::to_string(imageBytes) + " bytes, " + std::to_string(report.notes) + " notes";
    if (report.movedNoteOffs > 0)
        s += "; the sustain pedal held " + std::to_string(report.movedNoteOffs) +
             " note-offs until its release (sustain_pedal = \"ignore\" keeps them as written)";
    if (report.bends > 0)
        s += "; " + std::to_string(report.bends) + (report.bends == 1 ? " pitch bend" : " pitch bends") +
             " kept in the image but not heard (the synthesizer does not bend)";
    return s;
}

std::string writeSongText(const SongSource& song, const std::string& midiName, const std::string& patchesName) {
    std::ostringstream out;
    out << "# A Tunepack song: `tunepack pack` builds its image; names in docs/patches.md.\n"
        << "midi = " << tomlQuote(midiName) << "\npatches = " << tomlQuote(patchesName)
        << "\nlength_ms = " << song.lengthMs << "\n";
    // Written only when set, which songFromImage does just for an end tick that differs from the
    // last event's.
    if (song.endTick) out << "end_tick = " << *song.endTick << "\n";
    out << writeTextsText(song.texts) << writeGlobalsText(song.globals);
    return out.str();
}

// Adds up the time of each stretch of constant tempo up to the last event. With 480 ticks per
// quarter, 500000 microseconds from tick 0, 250000 from tick 960 and a last event at 1920, that is
// 1000000 + 500000 microseconds, or 1500 ms. Fractions of a millisecond are dropped.
// ticksPerQuarter must not be 0.
uint64_t songEventMs(const SongSource& song) {
    const uint64_t last = lastEventTick(song);
    // TempoRecord's default tempo holds until the first record, which may come after tick 0.
    double micros = 0.0, tempo = TempoRecord{}.microsPerQuarter;
    uint64_t at = 0;
    for (const TempoRecord& r : song.tempo) {
        const uint64_t upTo = std::min<uint64_t>(r.tick, last);
        if (upTo > at) micros += double(upTo - at) * tempo / song.ticksPerQuarter;
        at = std::max(at, upTo);
        tempo = r.microsPerQuarter;
    }
    if (last > at) micros += double(last - at) * tempo / song.ticksPerQuarter;
    return uint64_t(micros / 1000.0);
}

SongSource songFromImage(const std::vector<uint8_t>& image, const std::string& name) {
    const ImageCheck check = checkSongImage(image.data(), image.size());
    if (!check.ok) throw ToolError(name + ": " + check.message());
    // Past the check the image is read as the player reads it; what is left
    // to refuse is what the source files cannot say.
    TrackTable t;
    if (!readSongImage(image.data(), t)) throw ToolError(name + ": the song image's sections are out of range");
    // Does not return, and the steps below count on it: each one uses values that the tests before
    // it have limited.
    auto refuse = [&name](const std::string& problem) { refuseUnpack(name, problem); };
    SongSource song;
    song.ticksPerQuarter = t.ticksPerQuarter;
    if (song.ticksPerQuarter > kMaxDivision)
        refuse(std::to_string(song.ticksPerQuarter) + " ticks per quarter note; a MIDI file holds 1 to 32767");
    const uint32_t endTick = t.endTick;
    uint32_t tick = 0;
    for (uint32_t i = 0; i < t.tempoCount; ++i) {
        const uint32_t delta = timeDelta(t.tempoTrack, t.tempoCount, i);
        // The first record may have a delta of 0, which puts it on tick 0; only a later one would
        // share its predecessor's tick.
        if (i > 0 && delta == 0)
            refuse("two tempo records on tick " + std::to_string(tick) + "; a MIDI file's tempo track gives one per tick");
        tick += delta;
        TempoRecord rec;
        rec.tick = tick;
        rec.microsPerQuarter = tempoAt(t.tempoTrack, t.tempoCount, i);
        rec.numerator = timeSignatureAt(t.tempoTrack, t.tempoCount, i, 0);
        rec.denominator = timeSignatureAt(t.tempoTrack, t.tempoCount, i, 1);
        rec.extra = timeSignatureAt(t.tempoTrack, t.tempoCount, i, 2);
        if (rec.microsPerQuarter > 0xFFFFFF)
            refuse("tempo " + std::to_string(rec.microsPerQuarter) + " at tick " + std::to_string(tick) +
                   " is beyond the 24 bits of a MIDI tempo");
        // A power of two has no bit in common with the number below it: 8 & 7 is 0, while 12 & 11
        // is 8 and is refused. Zero would pass that test, so it is ruled out first.
        if (rec.denominator == 0 || (rec.denominator & (rec.denominator - 1)) != 0 || rec.denominator > 128)
            refuse("time signature denominator " + std::to_string(rec.denominator) + " at tick " + std::to_string(tick) +
                   " is not a power of two a MIDI file can hold");
        song.tempo.push_back(rec);
    }
    for (int c = 0; c < kTrackChannels; ++c) {
        // Other events stored on a channel without notes would be left out here, and the byte
        // comparison at the end would then refuse the image.
        if (t.arrays[c][kNotes].count == 0) continue;
        for (int k = 0; k < kArraysPerChannel; ++k) {
            const EventArray& a = t.arrays[c][k];
            const uint32_t n = a.count;
            // The width of an event less its time bytes is the number of value bytes. For a kind
            // with one value, the second stays 0.
            const int values = kEventWidth[k] - int(kTimePlanes);
            uint32_t at = 0;
            // Values are stored as differences from the previous event in the array and add up
            // modulo 256. Notes 60, 64, 60 are stored as 60, 4, 252, since 64 + 252 = 316 wraps to
            // 60. The sums start again at 0 for each array.
            uint8_t sum[2] = {0, 0};
            for (uint32_t i = 0; i < n; ++i) {
                at += timeDelta(a.data, n, i);
                for (int v = 0; v < values; ++v) {
                    sum[v] = uint8_t(sum[v] + eventValue(a.data, n, i, v));
                    if (sum[v] > 127)
                        refuse(eventPlace(song, c, k, at) + ": value byte " + std::to_string(sum[v]) +
                               " is 128 or more, which a MIDI data byte cannot hold");
                }
                song.events[c][k].push_back({at, sum[0], sum[1]});
            }
        }
    }
    // The size must match exactly, because the copy below takes kGlobalParamCount bytes whatever
    // the block holds.
    if (check.globalBlockSize != uint32_t(kGlobalParamCount))
        refuse("the global block is " + std::to_string(int32_t(check.globalBlockSize)) +
               " bytes; song.toml holds exactly " + std::to_string(kGlobalParamCount));
    std::copy(t.globalBlock, t.globalBlock + kGlobalParamCount, song.globals.begin());

    std::string bankProblem;
    song.patches = patchesFromBank(t.patchBank, t.patchBankSize, bankProblem);
    if (!bankProblem.empty()) refuse(bankProblem);

    const uint32_t textSize = check.textBlockSize;
    if (textSize > kMaxTextBlock) refuse("a text block of " + std::to_string(textSize) + " bytes, which the player ignores");
    if (textSize > 0) {
        const uint8_t* block = t.textBlock;
        // The count is read only when its 4 bytes are there; otherwise it becomes 0 and the next
        // test refuses the block.
        const uint32_t count = textSize >= 4 ? readLe32(block) : 0;
        // Ensures that the whole offset table lies within the block before the loop reads from it.
        if (textSize < 4 || count == 0 || count > kMaxTexts || 4 + 4 * size_t(count) > textSize)
            refuse("the text block holds no texts or more than " + std::to_string(kMaxTexts));
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t off = readLe32(block + 4 + 4 * i);
            if (off >= textSize) refuse("text " + std::to_string(i) + " lies outside the text block");
            // The search stops at the block's end, so a text without a closing zero is reported
            // and not read on into what follows.
            const uint8_t* end = std::find(block + off, block + textSize, uint8_t(0));
            if (end == block + textSize) refuse("text " + std::to_string(i) + " has no closing zero byte");
            std::string text(block + off, end);
            for (unsigned char ch : text)
                if (ch >= 0x80) refuse("text " + std::to_string(i) + " holds a byte of 128 or more; texts are ASCII");
            song.texts.push_back(std::move(text));
        }
    }
    const size_t used = size_t(t.end - image.data());
    if (used != image.size()) refuse(std::to_string(image.size() - used) + " bytes after the text block");
    // Kept only when the events do not already give it, so the usual song.toml needs no end_tick
    // line.
    if (endTick != lastEventTick(song)) song.endTick = endTick;

    // Packing the decoded song again proves that the source files will give back this very image.
    // An image that decodes well but is laid out differently is refused too.
    std::vector<uint8_t> rebuilt;
    try {
        rebuilt = buildImage(song);
    } catch (const ToolError& e) {
        refuse(std::string("pack would refuse it: ") + e.what());
    }
    if (rebuilt != image) {
        // Finds the length of the common start. If one image is merely longer, this is the length
        // of the shorter one.
        size_t at = 0;
        while (at < image.size() && at < rebuilt.size() && image[at] == rebuilt[at]) ++at;
        refuse("the image is not laid out as pack writes it (first difference at byte " + std::to_string(at) + ")");
    }
    return song;
}
