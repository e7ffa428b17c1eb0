/*
 * Generates two synthetic songs from fixed random seeds, one on patches handed in and one on
 * patches it writes as text and parses. Both start from emptySong, put a program change at tick 0
 * of each channel, add notes as on and off pairs, and sort the note arrays last. The random draws
 * run in a fixed sequence, so adding, dropping or reordering one changes every later note of that
 * song and with it any hash taken of the render.
 */
#include "bench/BenchSongs.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

constexpr uint32_t kTicksPerQuarter = 128;
constexpr uint32_t kTempo = 500000;          // 120 beats a minute: a quarter is 0.5 s
// 32 ticks, which at this tempo last 125 ms.
constexpr uint32_t kSixteenth = kTicksPerQuarter / 4;
constexpr uint8_t kDelayMix = 4, kDelayFeedback = 5, kDelayLfoRate = 8, kDelayLfoDepth = 9;

// The song's own random numbers, the engine's generator with a fixed seed.
struct Dice {
    uint32_t seed;
    uint32_t next(uint32_t range) {
        // Unsigned overflow gives the modulo 2^32 the generator relies on. The result comes from
        // the upper 16 bits, as the low bits of such a generator repeat after short periods; range
        // must not be 0. Seed 17 steps to 4244974320, whose upper half is 64773, so next(50) gives
        // 23.
        seed = seed * 196314165u + 907633515u;
        return (seed >> 16) % range;
    }
};

// Velocity 0 marks the end of the note. Key and velocity are narrowed to a byte, so callers keep
// them in range: the highest key used here is 103.
void addNote(SongSource& song, int channel, uint32_t tick, uint32_t length, int key, int velocity) {
    song.events[channel][kNotes].push_back({tick, uint8_t(key), uint8_t(velocity)});
    song.events[channel][kNotes].push_back({tick + length, uint8_t(key), 0});
}

// The image wants each array in tick order; notes were added note by note.
void sortNotes(SongSource& song) {
    // A chord's notes arrive as on, off, on, off, so the ticks jump back until sorted. The sort is
    // stable because events on one tick must keep the order they were added in; a plain sort could
    // order them differently from one library to another.
    for (auto& arrays : song.events)
        std::stable_sort(arrays[kNotes].begin(), arrays[kNotes].end(),
                         [](const ImageEvent& a, const ImageEvent& b) { return a.tick < b.tick; });
}

SongSource emptySong(uint32_t seconds) {
    SongSource song;
    song.ticksPerQuarter = kTicksPerQuarter;
    song.tempo.push_back(TempoRecord{0, kTempo});
    song.globals[kDelayMix] = 100;
    song.globals[kDelayFeedback] = 80;
    // Callers pass five seconds more than they fill with notes, which leaves room for the last
    // ones to ring out.
    song.lengthMs = seconds * 1000;
    return song;
}

}  // namespace

SongSource denseBenchSong(const std::vector<PatchData>& patches) {
    constexpr uint32_t kSeconds = 150;
    constexpr int kChannels = 10;
    // Two quarters a second, four sixteenths each: 1200 steps in 150 s.
    constexpr uint32_t kSixteenths = kSeconds * 2 * 4;
    SongSource song = emptySong(kSeconds + 5);
    // The bank must hold at least ten patches, as the copy takes that many without looking at its
    // size.
    song.patches.assign(patches.begin(), patches.begin() + kChannels);
    // Drum sounds on their General MIDI keys; the pitched ones in registers
    // that suit them, with chords on the stabs (program 4) and the pad (5).
    constexpr int kDrumKey[kChannels] = {36, 38, 42, 0, 0, 0, 0, 0, 0, 0};
    // A 0 in kDrumKey marks a pitched channel; the zeros here belong to the drum channels, which
    // never read this table.
    constexpr int kLowestKey[kChannels] = {0, 0, 0, 33, 57, 45, 69, 69, 81, 72};
    constexpr int kScale[7] = {0, 2, 3, 5, 7, 8, 10};  // A minor
    Dice dice{17};
    for (int c = 0; c < kChannels; ++c) {
        song.events[c][kPrograms].push_back({0, uint8_t(c), 0});
        for (uint32_t s = 0; s < kSixteenths; ++s) {
            // Notes start at tick 1, so the program change at tick 0 is already in force.
            const uint32_t tick = 1 + s * kSixteenth;
            const int velocity = 70 + int(dice.next(50));
            if (kDrumKey[c] != 0) {
                // Drums draw only a velocity; pitched channels go on to draw a scale degree and an
                // octave.
                addNote(song, c, tick, kSixteenth / 2, kDrumKey[c], velocity);
                continue;
            }
            const int degree = int(dice.next(7));
            // On channel 3, degree 4 in the upper octave gives 33 + 7 + 12 = 52.
            const int key = kLowestKey[c] + kScale[degree] + 12 * int(dice.next(2));
            const bool chord = c == 4 || c == 5;
            // Held for 24 of the step's 32 ticks, so a note ends before the next step begins, even
            // on the same key.
            addNote(song, c, tick, 3 * kSixteenth / 4, key, velocity);
            if (chord) {
                addNote(song, c, tick, 3 * kSixteenth / 4, key + 3, velocity);
                addNote(song, c, tick, 3 * kSixteenth / 4, key + 7, velocity);
            }
        }
    }
    sortNotes(song);
    return song;
}

SongSource stressBenchSong() {
    constexpr uint32_t kSeconds = 60;
    constexpr int kChannels = 8;
    constexpr uint32_t kChordTicks = 2 * kTicksPerQuarter;
    // A chord lasts two quarters, 256 ticks or one second, so 60 chords fill the song.
    constexpr uint32_t kChords = kSeconds * 2 / 2;
    SongSource song = emptySong(kSeconds + 5);
    song.globals[kDelayLfoRate] = 40;
    song.globals[kDelayLfoDepth] = 12;
    const char* const kThirdOsc[] = {"fm", "sine", "noise", "pulse"};
    const char* const kSecondFilter[] = {"highpass", "bandpass", "notch", "peak"};
    std::string text;
    // Each pass appends one patch. The tables after a [[patch]] line belong to that patch, so its
    // sections and routes must all be written before the next one opens. Pan, colour and LFO rate
    // climb with the channel, while the modulo picks alternate the routing and effect order and
    // use each third oscillator and second filter twice.
    for (int c = 0; c < kChannels; ++c) {
        const std::string n = std::to_string(c);
        text += "[[patch]]\nprogram = " + n + "\npolyphony = 4\n";
        text += "[patch.voice]\npan = " + std::to_string(24 + 10 * c) + "\ntranspose = 76\n";
        text += std::string("filter_routing = \"") + (c % 2 ? "parallel" : "serial") + "\"\nfilter_balance = 80\n";
        text += "[patch.osc1]\nmode = \"saw\"\ncolor = " + std::to_string(20 + 12 * c) + "\nlevel = 90\n";
        text += "[patch.osc2]\nmode = \"pulse\"\ndetune = 70\ncolor = 40\nlevel = 80\n";
        text += std::string("[patch.osc3]\nmode = \"") + kThirdOsc[c % 4] + "\"\ntranspose = 76\nlevel = 70\n";
        text += "[patch.filter1]\nmode = \"lowpass\"\ncutoff = 84\nresonance = 60\n";
        text += std::string("[patch.filter2]\nmode = \"") + kSecondFilter[c % 4] + "\"\ncutoff = 60\nresonance = 30\n";
        text += "[patch.shaper]\nmode = \"overdrive\"\ndrive = 48\nlevel = 100\n";
        text += "[patch.env1]\nattack = 20\ndecay = 70\nsustain = 100\nrelease = 70\n";
        text += "[patch.env2]\nattack = 10\ndecay = 60\nsustain = 60\nrelease = 50\n";
        text += "[patch.lfo1]\nshape = \"sample-and-hold\"\nrate = 90\namount = 40\n";
        text += "[patch.lfo2]\nshape = \"triangle\"\nrate = " + std::to_string(50 + 4 * c) + "\namount = 60\n";
        text += "[patch.channel]\nlevel = 70\nreverb_send = 40\ndelay_send = 30\n";
        text += std::string("effect_order = \"") + (c % 2 ? "chorus-first" : "shaper-first") + "\"\n";
        text += "[patch.channel_shaper]\nmode = \"overdrive\"\ndrive = 40\nlevel = 110\n";
        text += "[patch.chorus]\nmix = 90\nfeedback = 72\nrate = 50\ndepth = 20\n";
        text += "[patch.compressor]\ndetector = \"rms\"\nthreshold = 76\nratio = 90\nlookahead = 2\n";
        text += "[[patch.route]]\nsource = \"lfo1\"\ndestination = \"filter1.cutoff\"\namount = 90\n";
        text += "[[patch.route]]\nsource = \"lfo2\"\ndestination = \"osc1.color\"\namount = 80\n";
        text += "[[patch.route]]\nsource = \"env2\"\ndestination = \"filter2.cutoff\"\namount = 100\n";
        text += "[[patch.route]]\nsource = \"velocity\"\ndestination = \"env1.gain\"\namount = 120\n";
    }
    song.patches = parsePatchText(text, "stress patches");
    constexpr int kChord[4] = {0, 3, 7, 10};
    Dice dice{29};
    for (int c = 0; c < kChannels; ++c) {
        // Selects the patch whose program number was written as c above; its polyphony of 4
        // matches the four notes of a chord.
        song.events[c][kPrograms].push_back({0, uint8_t(c), 0});
        for (uint32_t k = 0; k < kChords; ++k) {
            // Released a sixteenth before the next chord: the released notes
            // ring on until the new ones take their voices.
            const int root = 36 + 3 * c + int(dice.next(12));
            for (int step : kChord)
                addNote(song, c, 1 + k * kChordTicks, kChordTicks - kSixteenth, root + step, 90 + int(dice.next(30)));
        }
    }
    sortNotes(song);
    return song;
}
