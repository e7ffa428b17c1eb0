// A song's channel messages, one MIDI message each, at the frame where the
// player hands them to the engine: what a host sends the plugin to play the
// song as the player does.
#pragma once

#include <cstdint>
#include <vector>

struct TimedMessage {
    uint64_t frame;  // at 44100 Hz
    std::vector<uint8_t> midi;
};

// Through the player's own sequencer, up to (not including) frame `frames`.
std::vector<TimedMessage> songMessages(const uint8_t* image, uint64_t frames);
