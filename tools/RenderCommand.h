// Offline rendering of a song image to a WAV or FLAC file, through the same
// SongPlayer::render the player's audio output calls, in the same pieces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct RenderOptions {
    std::string imagePath;
    std::string outputPath;
    bool floatSamples = false;
    int rate = 44100;                // the file's; the engine renders at 44100 Hz
    std::optional<double> seconds;   // fixed length; else until the song has died away
    std::optional<uint32_t> seed;    // fixed seeds for a reproducible render
    std::vector<int> solo;           // channels heard alone (empty: all)
    std::vector<int> mute;           // channels not heard
    bool progress = false;           // progress bar on stderr
};

struct RenderResult {
    uint64_t frames = 0;
    double wallSeconds = 0.0;
};

// Frames the audio output asks for in pass k (from 1): its 21 ms wait at
// 44100 Hz is 926.1 frames, and each pass hands out the play cursor's advance
// rounded down to 8 frames, so the passes alternate between 920 and 928.
uint32_t outputPassFrames(uint64_t pass);

// Whether a WAV file of this many stereo frames is past what a plain RIFF
// file's 32-bit sizes can hold, so that it must be written as RF64.
bool wavNeedsRf64(uint64_t frames, bool floatSamples);

// The channel mask the engine is given: the solo channels (all when none),
// less the muted ones.
uint32_t channelMaskFor(const std::vector<int>& solo, const std::vector<int>& mute);

// Renders and writes the file, or throws ToolError naming the file and the
// cause; on failure no output file is left behind.
RenderResult renderToFile(const RenderOptions& options);
