// The parsed form of a song image: counts and references into the image,
// which is read in place and must outlive the table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "synth/GlobalParams.h"
#include "synth/LittleEndian.h"
#include "synth/Patch.h"

constexpr int kTrackChannels = 16;
constexpr int kArraysPerChannel = 10;  // notes, programs, bends, controllers 1..7
constexpr int kTextSlots = 256;

enum ArrayKind : int {
    kNotes = 0,
    kPrograms = 1,
    kBends = 2,
    kController1 = 3,  // controllers 1 to 7 at 3 to 9
};

// Bytes per event of each array kind.
constexpr int kEventWidth[kArraysPerChannel] = {5, 4, 5, 4, 4, 4, 4, 4, 4, 4};

constexpr int kGlobalBlockSize = kGlobalParamCount;

// The text every slot holds when the image carries no text block.
inline constexpr char kBlankText[] = " ";

// Largest section sizes the reader takes. A text block of 0 bytes or of more
// than kMaxTextBlock is no text block at all; the bank's limit is the engine's
// (kMaxPatchBank).
constexpr uint32_t kMaxGlobalBlock = 16384;
constexpr uint32_t kMaxTextBlock = 8191;

struct EventArray {
    uint32_t count = 0;
    const uint8_t* data = nullptr;
};

struct TrackTable {
    const uint8_t* patchBank = nullptr;
    uint32_t patchBankSize = 0;  // as the image gives it; below 4 the bank holds no program
    const uint8_t* globalBlock = nullptr;
    uint32_t ticksPerQuarter = 0;
    uint32_t ticksDivisor = 0;  // ticks per quarter note x 10000
    uint32_t endTick = 0;
    const uint8_t* tempoTrack = nullptr;
    uint32_t tempoCount = 0;
    EventArray arrays[kTrackChannels][kArraysPerChannel];
    const uint8_t* textBlock = nullptr;  // null when the image has none the player reads
    uint32_t textBlockSize = 0;
    const uint8_t* end = nullptr;  // past the last byte read: the text block, or its size
    const char* texts[kTextSlots] = {};
    // A global block shorter than 22 bytes is copied here, padded from
    // kNeutralGlobalBlock, and globalBlock points here instead.
    uint8_t shortGlobalBlock[kGlobalBlockSize] = {};
};

// Reads a trusted image in place (an image from outside passes
// checkSongImage first). The table keeps pointers into the image, which must
// outlive it. False when a section size is out of range; the table is then
// partly filled.
bool readSongImage(const uint8_t* image, TrackTable& table);

// Samples per tick = tempo x 441 / (ticks per quarter note x 10000), the
// tempo in microseconds per quarter note: 441 is the song rate / 100.
constexpr uint32_t kTempoScale = uint32_t(kSongRate) / 100;
constexpr uint32_t kTicksDivisorScale = 10000;

// An event array of n events, and the tempo track of n records, lie in
// planes: the three bytes of every event's time delta first (low bytes of all
// n, then the middle, then the high bytes), then each value of every event.
constexpr size_t kTimePlanes = 3;
// Tempo record: the time delta, a 32-bit tempo, then the time signature's
// numerator, denominator and third byte, one plane each.
constexpr size_t kTempoRecordSize = kTimePlanes + 4 + 3;

// The 24-bit time delta of event i of an array (or tempo track) of n events,
// from its three time planes.
inline uint32_t timeDelta(const uint8_t* data, size_t n, size_t i) {
    return uint32_t(data[i]) | uint32_t(data[n + i]) << 8 | uint32_t(data[2 * n + i]) << 16;
}

// Value j (0, or 1 for a note's velocity and a bend's second byte) of event i
// of an array of n events, as a difference from the event before.
inline uint8_t eventValue(const uint8_t* data, size_t n, size_t i, int j) {
    return data[(kTimePlanes + size_t(j)) * n + i];
}

// Tempo of record i of a track of n records, in microseconds per quarter note.
inline uint32_t tempoAt(const uint8_t* track, size_t n, size_t i) { return readLe32(track + kTimePlanes * n + 4 * i); }

// Time signature byte k (0 numerator, 1 denominator, 2 the third byte) of record i.
inline uint8_t timeSignatureAt(const uint8_t* track, size_t n, size_t i, int k) {
    return track[(kTimePlanes + 4 + size_t(k)) * n + i];
}
