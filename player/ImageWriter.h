// Builds song images from events in absolute values: the writer sorts each
// event array by tick, does the byte planes and the delta coding of times and
// values, and lays out the sections in the order the reader expects.
//
// A test fixture in a few lines:
//
//     ImageWriter w;                       // 128 ticks per quarter note
//     w.addTempo(0, 371519);               // tick, microseconds per quarter note
//     w.addProgram(6, 1, 9);               // channel, tick, program
//     w.addNote(6, 1, 60, 100);            // channel, tick, key, velocity
//     w.addNote(6, 96, 60, 0);             // velocity 0 releases the key
//     PatchBytes patch;                    // all bytes 0, polyphony 1, no routes
//     patch.voice[37] = 100;
//     patch.routes.push_back({0, 127, 37});
//     w.patchBank = buildPatchBank(std::vector<PatchBytes>(10, patch));
//     w.texts = {"!hEH_lOW "};
//     std::vector<uint8_t> image = w.write();
//
// The global block starts out neutral (delay, high cut and compressor off,
// no reverb input); set its bytes or replace it. Events on the same tick keep
// the order in which they were added. The end tick is the last event's tick
// unless endTick is set. write() throws std::invalid_argument for what the
// format cannot hold (events on a channel without notes, a time delta above
// 24 bits, a text with a zero byte inside); it does not check sizes against
// the reader's limits, so that tests can build images the reader refuses.
//
// Pure standard library; the pack tool builds its images with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "player/TrackTable.h"
#include "synth/fx/Channel.h"
#include "synth/voice/Voice.h"


// One event of an array, in absolute values: the tick and the event's values
// (key and velocity; program; first and second bend byte; controller value).
struct ImageEvent {
    uint32_t tick = 0;
    uint8_t value = 0;
    uint8_t value2 = 0;
};

struct TempoRecord {
    uint32_t tick = 0;
    uint32_t microsPerQuarter = 500000;
    uint8_t numerator = 4;
    uint8_t denominator = 4;
    uint8_t extra = 8;
};

struct ModRouteBytes {
    uint8_t source = 0;
    uint8_t amount = 64;
    uint8_t destination = 0;
};

// One program of a patch bank, as its bytes.
struct PatchBytes {
    std::array<uint8_t, kVoiceParamCount> voice{};
    std::array<uint8_t, kChannelParamCount> channel{};
    uint8_t polyphony = 1;
    std::vector<ModRouteBytes> routes;  // at most 255
};

// A bank whose offset table has one entry per program, patches in program
// order right behind it.
std::vector<uint8_t> buildPatchBank(const std::vector<PatchBytes>& programs);

// Delay off (mix 64, feedback 64), stereo phase 64, high cut off (127), low
// cut 0 (a DC blocker), compressor off (mode 0), reverb time/brightness 64
// with input level 0.
std::array<uint8_t, kGlobalBlockSize> neutralGlobalBlock();

// Where the writer put the sections, as byte offsets from the image start.
struct ImageLayout {
    size_t tempoTrack = 0;
    size_t channelBlock[kTrackChannels] = {};
    size_t arrayStart[kTrackChannels][kArraysPerChannel] = {};  // 0 when not stored
    size_t globalSizeField = 0;
    size_t bankSizeField = 0;
    size_t textSizeField = 0;
    size_t size = 0;
};

struct ImageWriter {
    uint32_t ticksPerQuarter = 128;
    std::optional<uint32_t> endTick;
    std::vector<TempoRecord> tempo;
    // Per channel, the ten arrays in image order: notes, program changes,
    // pitch bends, controllers 1 to 7 (kNotes, kPrograms, kBends, kController1).
    std::vector<ImageEvent> events[kTrackChannels][kArraysPerChannel];
    std::vector<uint8_t> globalBlock;
    std::vector<uint8_t> patchBank;
    // Written as a text block when not empty; none (size 0) otherwise.
    std::vector<std::string> texts;

    ImageWriter();

    void addTempo(uint32_t tick, uint32_t microsPerQuarter, uint8_t numerator = 4,
                  uint8_t denominator = 4, uint8_t extra = 8);
    void addNote(int channel, uint32_t tick, uint8_t key, uint8_t velocity);
    void addProgram(int channel, uint32_t tick, uint8_t program);
    void addBend(int channel, uint32_t tick, uint8_t first, uint8_t second);
    void addController(int channel, uint32_t tick, int number, uint8_t value);  // number 1..7

    // The length of the image write() gives, without writing it.
    size_t size() const;
    std::vector<uint8_t> write(ImageLayout* layout = nullptr) const;
};
