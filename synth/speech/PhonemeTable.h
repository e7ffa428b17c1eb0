// The 52 phonemes the text reader knows: a name of up to three letters and the
// formant frames it plays, in order.
#pragma once

#include <cstdint>

constexpr int kPhonemeCount = 52;
constexpr int kPhonemeFrameSlots = 4;
// Entry 51 is never matched by name: every unknown character reads as it.
constexpr int kSilentPhoneme = 51;
constexpr int kNoFrame = -1;

struct PhonemeEntry {
    char name[4];                       // lower case, zero padded
    int8_t frames[kPhonemeFrameSlots];  // frame indices, unused slots -1 last
};

extern const PhonemeEntry kPhonemes[kPhonemeCount];

// The first of entries 0 to 50 whose whole name matches the text at `text`,
// letter case ignored, or kSilentPhoneme; `length` receives the characters
// the name covers (0 for no match). Never reads past the text's NUL.
int matchPhoneme(const char* text, int& length);
