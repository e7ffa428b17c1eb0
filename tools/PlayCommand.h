// Live playback of a song through the sound card, for musicians at work on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct PlayOptions {
    std::string songPath;            // a song image, or song.toml
    double fromSeconds = 0.0;
    std::optional<uint32_t> seed;    // fixed seeds; else one drawn at random for the session
    std::vector<int> solo;
    std::vector<int> mute;
    bool watch = false;              // pack and reload whenever a file of the song is saved
};

// Plays until the song has died away, q or Ctrl-C; throws ToolError when the
// song cannot be read or there is no sound device.
int playSong(const PlayOptions& options);
