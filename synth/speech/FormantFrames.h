// The formant frame table: 69 rows of resonator frequencies, bandwidths and
// levels, source levels, a duration and a blend class, carried in the program
// as column scales and one running sum of signed difference bytes.
#pragma once

#include <cstdint>

constexpr int kFrameCount = 69;
constexpr int kFrameColumns = 19;
constexpr int kFrameDiffCount = kFrameCount * kFrameColumns;

// Column indices of a frame row. Frequencies and bandwidths in Hz, levels in
// dB (70 dB is gain 1, -16 the floor), the duration in steps of the reader.
enum FrameColumn : int {
    kColF1, kColB1, kColF2, kColB2, kColF3, kColB3, kColFN,
    kColAV, kColAH, kColAF, kColAB,
    kColA1, kColA2, kColA3, kColA4, kColAN, kColA56,
    kColDuration, kColBlendClass,
};

// The silent frames: 18 is where a reset rests, 50 is "sil".
constexpr int kRestFrame = 18;

struct FormantFrame {
    float values[kFrameColumns];
};

// Generated from frames.txt by scripts/gen-speech-frames; do not edit by hand.
extern const uint8_t kFrameColumnScales[kFrameColumns];
extern const int8_t kFrameDiffs[kFrameDiffCount];

// Rebuilds the table: the differences are stored column by column, and one
// running sum, never reset at a column boundary, times the column's scale
// gives each value in turn.
void buildFormantFrames(FormantFrame frames[kFrameCount]);
