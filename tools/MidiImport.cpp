/*
 * Turns song.toml's MIDI tables into a MidiMapping, and a parsed MIDI file with that mapping into
 * a song's event arrays and tempo records. The conversion makes two passes: the first looks at
 * notes alone to learn which MIDI channel feeds each image channel, and the second takes all
 * tracks merged by tick and places each event. The pedal, tempo and order checks of the second
 * pass keep state from event to event and need ticks that do not go back. What is left out or
 * doubtful is mostly gathered as counts, which become warnings in the PackReport at the end.
 */
#include "tools/MidiImport.h"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <queue>

#include "tools/ToolError.h"

namespace {

constexpr int kImageControllers = 7;
constexpr uint8_t kPedalDown = 64;  // controller values 64 and up hold the pedal down
constexpr uint8_t kBankSelect = 0;
constexpr uint8_t kBankSelectLow = 32;
constexpr uint8_t kPan = 10;
constexpr uint8_t kExpression = 11;

// Kinds of event the image does not hold, as the warning names them.
enum Skipped { kSkipPan, kSkipExpression, kSkipSustain, kSkipBank, kSkipController, kSkipPressure, kSkipSysex,
               kSkipMeta, kSkippedKinds };
// Indexed by Skipped, so the names must follow the enum's order. kSkippedKinds stays last there
// because it serves as the count.
const char* const kSkippedNames[kSkippedKinds] = {"pan",      "expression",       "sustain",
                                                  "bank select", "other controllers", "pressure",
                                                  "system exclusive", "other meta events"};

// The pedal's number gets here only when sustain_pedal is "ignore" and no mapping is set for it;
// otherwise songFromMidi has dealt with it before.
Skipped skippedController(uint8_t number) {
    if (number == kPan) return kSkipPan;
    if (number == kExpression) return kSkipExpression;
    if (number == kSustainPedal) return kSkipSustain;
    if (number == kBankSelect || number == kBankSelectLow) return kSkipBank;
    return kSkipController;
}

// Channels count from 0 in the code and from 1 in messages and song.toml.
std::string midiName(int midiChannel) { return "MIDI channel " + std::to_string(midiChannel + 1); }

bool isNote(const MidiEvent& e) { return (e.status >> 4) == 0x8 || (e.status >> 4) == 0x9; }

// The events of all tracks in one order: by tick, and on one tick tracks in
// file order, each track's events in its own order.
class MergedEvents {
public:
    // The queue holds at most one entry per track, that track's next unread event. An empty track
    // never enters it.
    explicit MergedEvents(const MidiFile& midi) : midi_(midi), next_(midi.tracks.size(), 0) {
        for (size_t t = 0; t < midi.tracks.size(); ++t) push(t);
    }
    // The next event and its track; false at the end.
    bool next(const MidiEvent*& event, const MidiTrack*& track) {
        if (heads_.empty()) return false;
        const size_t t = heads_.top().track;
        heads_.pop();
        track = &midi_.tracks[t];
        // The pointer leads into the MidiFile itself, which must stay unchanged while the merge
        // runs.
        event = &track->events[next_[t]++];
        // Must follow the step of next_, so that the track goes back in with its following event.
        // The merged order is right only if ticks within a track do not decrease.
        push(t);
        return true;
    }

private:
    struct Head {
        uint32_t tick;
        size_t track;
        // With std::greater the queue yields the smallest head. Heads at (480, track 0), (480,
        // track 1) and (240, track 2) come out as tracks 2, 0, 1.
        bool operator>(const Head& o) const { return tick != o.tick ? tick > o.tick : track > o.track; }
    };
    void push(size_t t) {
        if (next_[t] < midi_.tracks[t].events.size()) heads_.push({midi_.tracks[t].events[next_[t]].tick, t});
    }
    const MidiFile& midi_;
    std::vector<size_t> next_;
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads_;
};

// What a MIDI channel that plays no notes held, for its warning.
struct DroppedSetup {
    uint32_t programs = 0, bends = 0, pressure = 0;
    // Which controller numbers occurred, each once however often it was sent; controllerEvents
    // counts the events.
    std::bitset<kMidiControllers> controllers;
    uint32_t controllerEvents = 0;
    uint32_t total() const { return programs + bends + pressure + controllerEvents; }
    // Builds a list such as "1 program change, 5 controller events (7, 10)". Kinds with a count of
    // 0 are left out.
    std::string describe() const {
        std::string s;
        auto add = [&](uint32_t n, const std::string& what) {
            if (n == 0) return;
            s += (s.empty() ? "" : ", ") + std::to_string(n) + " " + what;
        };
        add(programs, programs == 1 ? "program change" : "program changes");
        std::string numbers;
        for (int c = 0; c < kMidiControllers; ++c)
            if (controllers[size_t(c)]) numbers += (numbers.empty() ? "" : ", ") + std::to_string(c);
        add(controllerEvents, (controllerEvents == 1 ? "controller event (" : "controller events (") + numbers + ")");
        add(bends, bends == 1 ? "pitch bend" : "pitch bends");
        add(pressure, "pressure");
        return s;
    }
};

}  // namespace

// The top-level keys that readMidiMapping looks up.
const std::vector<std::string> kMidiMappingKeys = {"sustain_pedal", "channels", "programs", "controllers", "split"};

// Without any tables, a MIDI channel plays on the image channel of the same index, and controllers
// 1 to 7 map to themselves.
MidiMapping::MidiMapping() {
    for (int c = 0; c < kMidiChannels; ++c) channel[size_t(c)] = c;
    for (int k = 1; k <= kImageControllers; ++k) controller[size_t(k)] = uint8_t(k);
}

// The tables are read in a fixed order, whatever their order in the file: sustain_pedal before
// controllers, which may not map a held pedal, and programs before split, which must not
// contradict them.
MidiMapping readMidiMapping(const toml::table& song, const std::string& name) {
    auto fail = [&](const toml::node& node, const std::string& key, const std::string& problem) -> void {
        throw ToolError(name + ", line " + std::to_string(node.source().begin.line) + ", key " + key + ": " + problem);
    };
    // The range is tested on the 64-bit value, so the cast to int loses nothing.
    auto whole = [&](const toml::node& node, const std::string& key, int64_t low, int64_t high) {
        const auto v = node.as_integer();
        if (!v || v->get() < low || v->get() > high)
            fail(node, key, "must be a whole number " + std::to_string(low) + " to " + std::to_string(high));
        return int(v->get());
    };
    // A table whose keys are numbers low to high, each read by take.
    auto numberedTable = [&](const char* key, int low, int high, auto take) {
        const toml::node* n = song.get(key);
        if (!n) return;
        const toml::table* table = n->as_table();
        if (!table) fail(*n, key, std::string("must be a table ([") + key + "])");
        for (auto&& [k, value] : *table) {
            const std::string text(k.str());
            const std::string full = std::string(key) + "." + text;
            // Stays -1 for a key that is not made of one to three digits, and so falls below the
            // lowest number allowed. The length limit also keeps stoi from overflowing.
            int number = -1;
            if (!text.empty() && text.size() <= 3 && std::all_of(text.begin(), text.end(), [](unsigned char ch) { return std::isdigit(ch) != 0; }))
                number = std::stoi(text);
            if (number < low || number > high)
                fail(value, full, "the key must be a number " + std::to_string(low) + " to " + std::to_string(high));
            take(number, value, full);
        }
    };

    MidiMapping m;
    if (const toml::node* n = song.get("sustain_pedal")) {
        const auto s = n->as_string();
        if (!s || (s->get() != "hold" && s->get() != "ignore")) fail(*n, "sustain_pedal", "must be \"hold\" or \"ignore\"");
        m.holdSustain = s->get() == "hold";
    }
    // Keys run from 1 but are stored from 0, while the values are image channels from 0: "10 = 3"
    // sets channel[9] to 3.
    numberedTable("channels", 1, kMidiChannels, [&](int midiChannel, const toml::node& value, const std::string& key) {
        m.channel[size_t(midiChannel - 1)] = whole(value, key, 0, kTrackChannels - 1);
    });
    numberedTable("programs", 0, kTrackChannels - 1, [&](int channel, const toml::node& value, const std::string& key) {
        m.program[size_t(channel)] = uint8_t(whole(value, key, 0, 127));
    });
    numberedTable("controllers", 0, kMidiControllers - 1, [&](int number, const toml::node& value, const std::string& key) {
        if (number == kSustainPedal && m.holdSustain)
            fail(value, key, "controller 64 is the sustain pedal, which pack holds; set sustain_pedal = \"ignore\" to map it");
        // 0 is allowed as a value and means that the controller is not kept; songFromMidi counts
        // its events as skipped.
        m.controller[size_t(number)] = uint8_t(whole(value, key, 0, kImageControllers));
    });
    if (const toml::node* n = song.get("split")) {
        const toml::array* list = n->as_array();
        if (!list || !list->is_array_of_tables()) fail(*n, "split", "must be a list of tables ([[split]])");
        for (const toml::node& entry : *list) {
            const toml::table& t = *entry.as_table();
            KeySplit s;
            // Kept optional because 0 is a valid program and must differ from none given.
            std::optional<uint8_t> program;
            for (auto&& [k, value] : t) {
                const std::string key = "split." + std::string(k.str());
                if (k == "midi_channel") s.midiChannel = whole(value, key, 1, kMidiChannels) - 1;
                else if (k == "low_key") s.lowKey = uint8_t(whole(value, key, 0, 127));
                else if (k == "high_key") s.highKey = uint8_t(whole(value, key, 0, 127));
                else if (k == "channel") s.channel = whole(value, key, 0, kTrackChannels - 1);
                else if (k == "program") program = uint8_t(whole(value, key, 0, 127));
                else fail(value, key, "unknown key (midi_channel, low_key, high_key, channel, program)");
            }
            for (const char* required : {"midi_channel", "channel"})
                if (!t.contains(required)) fail(entry, "split", std::string("a split needs ") + required);
            if (s.lowKey > s.highKey) fail(entry, "split", "low_key is above high_key");
            // Compares with the splits accepted so far; this one joins the list only at the end,
            // so it never meets itself. Key ranges include both ends: 0 to 59 and 60 to 127 pass,
            // but 0 to 60 and 60 to 127 clash on key 60.
            for (const KeySplit& o : m.splits) {
                if (o.midiChannel == s.midiChannel && s.lowKey <= o.highKey && o.lowKey <= s.highKey)
                    fail(entry, "split", "keys " + std::to_string(s.lowKey) + " to " + std::to_string(s.highKey) +
                                             " overlap another split of " + midiName(s.midiChannel));
                // Several splits of one MIDI channel may share an image channel, but splits of two
                // MIDI channels may not.
                if (o.channel == s.channel && o.midiChannel != s.midiChannel)
                    fail(entry, "split", "image channel " + std::to_string(s.channel) +
                                             " already plays a split of " + midiName(o.midiChannel));
            }
            if (program) {
                // The program may come from [programs] or from an earlier split. Giving the same
                // number again is accepted.
                const std::optional<uint8_t>& set = m.program[size_t(s.channel)];
                if (set && *set != *program)
                    fail(entry, "split.program", "image channel " + std::to_string(s.channel) +
                                                     " already has program " + std::to_string(*set));
                m.program[size_t(s.channel)] = program;
            }
            m.splits.push_back(s);
        }
    }
    return m;
}

void songFromMidi(const MidiFile& midi, const MidiMapping& mapping, SongSource& song, PackReport& report) {
    song.ticksPerQuarter = midi.division;
    for (const std::string& w : midi.warnings) report.warnings.push_back(w);

    // Where a note goes: its key's split, else its channel's image channel.
    auto noteChannel = [&](int midiChannel, uint8_t key) {
        // The first match is enough, since readMidiMapping refuses overlapping splits of one MIDI
        // channel.
        for (const KeySplit& s : mapping.splits)
            if (s.midiChannel == midiChannel && key >= s.lowKey && key <= s.highKey) return s.channel;
        return mapping.channel[size_t(midiChannel)];
    };

    // First the notes alone: which MIDI channels play into which image
    // channels, so that the other events know where they belong.
    std::array<uint64_t, kMidiChannels> notesFrom{};
    std::array<uint32_t, kTrackChannels> sources{};  // bit m: MIDI channel m plays notes here
    for (const MidiTrack& t : midi.tracks)
        for (const MidiEvent& e : t.events)
            if (isNote(e)) {
                const int m = e.status & 0x0F;
                // Note offs count as well, so a channel with nothing but note offs is still
                // treated as one that plays.
                ++notesFrom[size_t(m)];
                sources[size_t(noteChannel(m, e.data[0]))] |= 1u << m;
            }
    for (int c = 0; c < kTrackChannels; ++c) {
        const uint32_t s = sources[size_t(c)];
        // Must come before __builtin_ctz, whose result is undefined for 0.
        if (s == 0) continue;
        const int first = __builtin_ctz(s);
        song.midiChannel[size_t(c)] = uint8_t(first);
        // s & (s - 1) clears the lowest set bit, so something is left only if two channels play
        // here. For bits 1 and 4, 18 & 17 = 16: the message names MIDI channels 2 and 5. Past this
        // check an image channel has at most one source.
        if (s & (s - 1))
            throw ToolError(midiName(first) + " and " + midiName(__builtin_ctz(s & (s - 1))) +
                            " both play notes on image channel " + std::to_string(c) +
                            "; map one of them elsewhere in song.toml's [channels] or [[split]]");
    }
    // The image channels each MIDI channel's controllers and bends reach.
    std::array<std::vector<int>, kMidiChannels> reach;
    // Splits can spread one MIDI channel over several image channels, and its controllers and
    // bends are then copied to each of them.
    for (int c = 0; c < kTrackChannels; ++c)
        for (int m = 0; m < kMidiChannels; ++m)
            if (sources[size_t(c)] & (1u << m)) reach[size_t(m)].push_back(c);

    std::array<uint64_t, kSkippedKinds> skipped{};
    // The reader does not store system exclusive events, so the merge below never meets them;
    // their count comes from the reader.
    skipped[kSkipSysex] = midi.skippedSysex;
    std::array<DroppedSetup, kMidiChannels> dropped;
    uint32_t misordered = 0;
    std::string firstMisordered;
    std::array<int, kTrackChannels> lastRank;
    std::array<uint32_t, kTrackChannels> rankTick{};
    // Below any rank the check should notice, so the first event of a channel is not called
    // misordered.
    lastRank.fill(-1);
    // Appends an event and notes whether it comes late on its tick. A program change after a note
    // on the same tick has the lower rank, so it is counted, and the first such place is kept for
    // the warning. The event is stored in any case.
    auto emit = [&](int c, int kind, ImageEvent ev) {
        const int rank = tickRank(kind);
        if (rankTick[size_t(c)] != ev.tick) lastRank[size_t(c)] = -1;
        if (rank < lastRank[size_t(c)] && misordered++ == 0) firstMisordered = eventPlace(song, c, kind, ev.tick);
        // Keeps the highest rank seen on the tick, so that of a note, a bend and a program change,
        // in that order, both later ones are counted.
        lastRank[size_t(c)] = std::max(lastRank[size_t(c)], rank);
        rankTick[size_t(c)] = ev.tick;
        song.events[c][kind].push_back(ev);
    };

    // The sustain pedal: while it is down a released key sounds on; the
    // pedal's release, a new strike of the key or the song's end releases it.
    std::array<bool, kMidiChannels> pedalDown{};
    std::array<std::bitset<128>, kMidiChannels> held;
    // Sends the withheld note off as a note of velocity 0, on the image channel that the key's
    // split or the mapping gives.
    auto release = [&](int m, uint8_t key, uint32_t tick) {
        held[size_t(m)][key] = false;
        emit(noteChannel(m, key), kNotes, {tick, key, 0});
    };
    auto releaseAll = [&](int m, uint32_t tick) {
        for (int key = 0; key < 128; ++key)
            if (held[size_t(m)][size_t(key)]) release(m, uint8_t(key), tick);
    };

    // Tempo and time signature gather here and carry over into later records. Both set at tick 0
    // make one record; a tempo alone at tick 960 makes a second, which repeats the time signature.
    TempoRecord inForce;  // MIDI's tempo until the file sets one
    bool recordOpen = false;
    auto closeRecord = [&] {
        if (recordOpen) song.tempo.push_back(inForce);
        recordOpen = false;
    };
    MergedEvents merged(midi);
    uint32_t lastTick = 0;
    const MidiEvent* event = nullptr;
    const MidiTrack* track = nullptr;
    while (merged.next(event, track)) {
        const MidiEvent& e = *event;
        lastTick = e.tick;
        // Must run before the event is handled: once the tick has moved on, the open record is
        // complete, and the code below would overwrite its values.
        if (recordOpen && inForce.tick != e.tick) closeRecord();
        if (e.status == kMidiMeta) {
            const std::vector<uint8_t>& meta = track->metaOf(e);
            if (e.metaType == kMetaTempo && meta.size() == 3) {
                // Three bytes, high one first: 07 A1 20 is 500000 microseconds per quarter note,
                // or 120 beats a minute.
                inForce.microsPerQuarter = uint32_t(meta[0]) << 16 | uint32_t(meta[1]) << 8 | meta[2];
            } else if (e.metaType == kMetaTimeSignature && meta.size() == 4 && meta[1] < 8) {
                inForce.numerator = meta[0];
                // The file stores the power of two: 3 gives 1 << 3 = 8. The test for values below
                // 8 keeps the result within a byte, at most 128.
                inForce.denominator = uint8_t(1u << meta[1]);
                inForce.extra = meta[3];
            } else {
                ++skipped[kSkipMeta];
                // Skips the lines below, so an unused meta event neither opens a record nor moves
                // the tick of one.
                continue;
            }
            inForce.tick = e.tick;
            recordOpen = true;
            continue;
        }
        const int m = e.status & 0x0F;
        const int kind = e.status >> 4;
        // The first pass found no notes for this channel, so its events have no image channel to
        // go to and are only counted for the warning. The last branch below is therefore pressure,
        // not notes.
        if (notesFrom[size_t(m)] == 0) {
            DroppedSetup& d = dropped[size_t(m)];
            if (kind == 0xB) {
                d.controllers[e.data[0]] = true;
                ++d.controllerEvents;
            } else if (kind == 0xC) {
                ++d.programs;
            } else if (kind == 0xE) {
                ++d.bends;
            } else {
                ++d.pressure;
            }
            continue;
        }
        // The channel's own mapping without regard to splits; only program changes use it.
        const int home = mapping.channel[size_t(m)];
        switch (kind) {
            case 0x8:
            case 0x9: {
                const uint8_t key = e.data[0];
                // A note off is stored as velocity 0, the same as a note on with velocity 0; its
                // release velocity is dropped.
                const uint8_t velocity = kind == 0x8 ? 0 : e.data[1];
                if (mapping.holdSustain && pedalDown[size_t(m)]) {
                    if (velocity == 0) {
                        // Counted when the key is first held; another note off for the same key
                        // before its release adds nothing.
                        if (!held[size_t(m)][key]) ++report.movedNoteOffs;
                        held[size_t(m)][key] = true;
                        break;
                    }
                    // The old note's release must come before the new strike on the same tick, or
                    // it would end the note just struck.
                    if (held[size_t(m)][key]) release(m, key, e.tick);
                }
                emit(noteChannel(m, key), kNotes, {e.tick, key, velocity});
                if (velocity > 0) ++report.notes;
                break;
            }
            case 0xB: {
                const uint8_t number = e.data[0];
                if (number == kSustainPedal && mapping.holdSustain) {
                    const bool down = e.data[1] >= kPedalDown;
                    // Only the step from down to up releases keys; repeated values on one side of
                    // 64 change nothing. With the pedal at 127, a value of 63 releases and 64 does
                    // not.
                    if (pedalDown[size_t(m)] && !down) releaseAll(m, e.tick);
                    pedalDown[size_t(m)] = down;
                    break;
                }
                const uint8_t to = mapping.controller[number];
                if (to == 0) {
                    ++skipped[skippedController(number)];
                    break;
                }
                // to runs from 1 to 7 and the arrays start at kController1, hence the - 1. The
                // controller's number is given by the array, so the event keeps only its value.
                for (int c : reach[size_t(m)]) emit(c, kController1 + to - 1, {e.tick, e.data[1], 0});
                break;
            }
            case 0xC:
                // The file's program change counts only if song.toml sets no program for the home
                // channel and this MIDI channel plays notes there. If splits send all its notes
                // elsewhere, the change is dropped; those channels take their program from the
                // mapping.
                if (!mapping.program[size_t(home)] && (sources[size_t(home)] & (1u << m)))
                    emit(home, kPrograms, {e.tick, e.data[0], 0});
                break;
            case 0xE:
                for (int c : reach[size_t(m)]) emit(c, kBends, {e.tick, e.data[0], e.data[1]});
                // Counted once per MIDI event, however many image channels received a copy.
                ++report.bends;
                break;
            default:
                ++skipped[kSkipPressure];
                break;
        }
    }
    // No later event comes to close the last record.
    closeRecord();
    // Releases keys whose note off was still withheld when the events ran out. The reader stores
    // no end of track, so lastTick is the tick of the last stored event, even if the track is
    // marked as ending later.
    for (int m = 0; m < kMidiChannels; ++m) releaseAll(m, lastTick);

    for (int c = 0; c < kTrackChannels; ++c) {
        const std::optional<uint8_t>& program = mapping.program[size_t(c)];
        if (!program) continue;
        if (!song.events[c][kNotes].empty()) {
            // Put first, at tick 0, so that it is in force before any note. The file's own program
            // changes for this channel were left out above.
            song.events[c][kPrograms].insert(song.events[c][kPrograms].begin(), {0, *program, 0});
            continue;
        }
        // A split's keys may well go unplayed; a channel's program for a
        // channel that plays nothing is more likely a channel mistaken.
        const bool split = std::any_of(mapping.splits.begin(), mapping.splits.end(),
                                       [&](const KeySplit& s) { return s.channel == c; });
        // Warns only where no split leads to this channel.
        if (!split)
            report.warnings.push_back("song.toml's [programs] gives image channel " + std::to_string(c) + " program " +
                                      std::to_string(*program) + ", but no notes play there (image channels are 0 to 15; "
                                      "MIDI channel n plays on n - 1 unless [channels] moves it)");
    }
    for (int m = 0; m < kMidiChannels; ++m)
        if (dropped[size_t(m)].total() > 0)
            report.warnings.push_back(midiName(m) + " plays no notes, and the image keeps a channel's other events "
                                      "only with its notes: dropped its " + dropped[size_t(m)].describe());

    uint64_t skippedTotal = 0;
    std::string kinds;
    for (int k = 0; k < kSkippedKinds; ++k) {
        // Kinds that did not occur are left out, so the list names only what was skipped.
        if (skipped[size_t(k)] == 0) continue;
        skippedTotal += skipped[size_t(k)];
        kinds += (kinds.empty() ? "" : ", ") + std::to_string(skipped[size_t(k)]) + " " + kSkippedNames[k];
    }
    if (skippedTotal > 0)
        report.warnings.push_back("skipped " + std::to_string(skippedTotal) +
                                  " MIDI events the image does not hold: " + kinds +
                                  " (song.toml's [controllers] maps a controller onto 1 to 7)");
    if (misordered > 0)
        report.warnings.push_back(std::to_string(misordered) + " events come before others of their channel on the same tick " +
                                  "that the player sends first (program, controllers 1 to 7, bend, notes); first: " +
                                  firstMisordered);

    const int singer = kTrackChannels - 1;
    // Looks at song.texts, so the texts must be in the song before this function is called.
    if (!song.events[singer][kNotes].empty() && song.texts.empty()) {
        const int m = song.midiChannel[size_t(singer)];
        int free = -1;
        // Ends at the lowest image channel below the singer's that has no notes, or leaves free at
        // -1 if there is none.
        for (int c = 0; c < singer && free < 0; ++c)
            if (sources[size_t(c)] == 0) free = c;
        // The [channels] table takes MIDI channels from 1 and image channels from 0: with m = 15
        // and channel 3 free, the advice reads "[channels] 16 = 3".
        std::string how = free < 0 ? "every other image channel plays already"
                                   : "to hear it as an instrument, map it to a free channel in song.toml: "
                                     "[channels] " + std::to_string(m + 1) + " = " + std::to_string(free);
        report.warnings.push_back(eventPlace(song, singer, kNotes, song.events[singer][kNotes].front().tick) +
                                  ": image channel 15 sings the phoneme texts, and song.toml has none, so its " +
                                  std::to_string(song.events[singer][kNotes].size()) + " notes are not heard; " + how);
    }
}
