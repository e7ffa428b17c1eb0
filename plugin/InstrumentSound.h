// What the instrument plays from, outside the engine: the patch bank and the
// texts as published to the audio thread, the files that load them, and their
// readable text forms for saved sessions.
//
// Threads: everything here runs on the host's worker and state threads; the
// audio thread only reads the published records and writes single bank bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "player/TrackTable.h"
#include "synth/speech/SpeechSynth.h"

// A patch bank laid out as pack writes it, and the file it came from.
struct BankImage {
    std::vector<uint8_t> bytes;
    std::string path;

    const uint8_t* data() const { return bytes.empty() ? nullptr : bytes.data(); }
};

// The song's texts and the slot table the speech synthesizer reads: no texts
// at all leave every slot blank, as a song image without a text block does;
// otherwise slots past the last text are empty.
struct TextSet {
    std::vector<std::string> texts;
    const char* slots[kSpeechTextSlots] = {};

    explicit TextSet(std::vector<std::string> list);
    TextSet(const TextSet&) = delete;
    TextSet& operator=(const TextSet&) = delete;
};

// A bank file read whole: a patches.toml gives the bank alone, a song image
// its bank, global block and texts.
struct LoadedSound {
    std::unique_ptr<BankImage> bank;
    bool hasGlobals = false;
    std::array<uint8_t, kGlobalBlockSize> globals{};
    std::unique_ptr<TextSet> texts;
};

// Song images are told from patch files by their contents, not their names.
// Throws ToolError naming the file and the place.
LoadedSound loadSoundFile(const std::string& path);

// The bank of the patch file's default program 0: what a new instance plays.
std::unique_ptr<BankImage> defaultBank();
std::array<uint8_t, kGlobalBlockSize> defaultGlobalBlock();

// A text channel 16 can sing: ASCII without zero bytes, shorter than the
// engine's text room. Empty when it can, else the problem.
std::string checkText(const std::string& text);

// Saved sessions keep two texts: the bank as a patches.toml that pack takes,
// and the global block and texts as song.toml's groups and texts key. The
// bank must be laid out as bankOf lays it out, or ToolError says why.
std::string patchesStateText(const uint8_t* bank, size_t size);
std::string songStateText(const std::array<uint8_t, kGlobalBlockSize>& globals, const std::vector<std::string>& texts);
// Throw ToolError naming "name" and the place.
std::unique_ptr<BankImage> bankFromStateText(const std::string& text, const std::string& name);
void songFromStateText(const std::string& text, const std::string& name, std::array<uint8_t, kGlobalBlockSize>& globals,
                       std::vector<std::string>& texts);
