// The checked form of the song image reader, for images from outside (files).
//
// The player's own reader trusts its image. This check knows the image's
// length and refuses, before the player parses it, everything that would make
// the player, its sequencer or the engine read outside the image or misbehave:
// every count, size and offset against the bytes that remain; ticks per
// quarter note of 0 (or so large that its multiple of 10000 leaves 32 bits);
// a section size outside its range; more than 256 texts, a text offset outside
// its block, a text without its zero byte; a tick whose event stream would not
// fit the 4096-byte stream buffer; a tick beyond the 32-bit tick range; a tick
// distance of 2^32 samples or more; and a patch bank whose offset table or
// patches would make any program 0..127 read outside the bank.
//
// An image that passes may be handed to SongPlayer::open or SongPlayer::parse.
// The check only reads, never past image + size, and never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ImageCheck {
    bool ok = true;
    std::string section;  // "header", "tempo track", "channel 3 notes", "patch bank", ...
    size_t offset = 0;    // byte offset from the image's first byte
    std::string problem;

    // The three section sizes, as the image gives them; set when ok.
    uint32_t globalBlockSize = 0;
    uint32_t patchBankSize = 0;
    uint32_t textBlockSize = 0;

    // "<section>, byte <offset>: <problem>"; empty when ok.
    std::string message() const;
};

ImageCheck checkSongImage(const uint8_t* image, size_t size);
