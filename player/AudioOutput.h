// What the player needs of an audio output: a thread that pulls samples from
// a source under the output's lock. The streaming output implements it; the
// offline tools play without one.
#pragma once

#include <cstdint>

// Fills count interleaved stereo float frames; called on the output's thread.
using SampleSource = int (*)(void* context, float* out, uint32_t count);

class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    virtual bool open(SampleSource source, void* context) = 0;
    virtual void close() = 0;
    virtual void setVolume(float volume) = 0;
    // The lock the output holds around every source call.
    virtual void lock() = 0;
    virtual void unlock() = 0;
};
