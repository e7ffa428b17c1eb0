// Streaming audio output: a feeder thread pulls samples from the player into
// a looping 16-bit sound buffer.
#pragma once

#include "player/AudioOutput.h"

class AudioStream : public AudioOutput {
public:
    bool open(SampleSource source, void* context) override;
    void close() override;
    void setVolume(float volume) override;
    void lock() override;
    void unlock() override;
};
