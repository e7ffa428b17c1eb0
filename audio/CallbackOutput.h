// A low-latency sound output on SDL2's pull callback: the callback asks the
// source for float frames and converts them with the player's own 16-bit
// conversion, so that what it plays is what `tunepack render` writes. Unlike
// the streaming output there is no ring and no feeder thread: the device's
// own buffer of a few hundred frames is all the latency there is.
//
// Threads: open, start, lock, unlock and close on the caller's thread; the
// source runs on SDL's audio thread, under the lock.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <memory>
#include <string>

#include "player/AudioOutput.h"
#include "synth/RateConstants.h"

struct CallbackOutputConfig {
    int rate = kSongRate;
    // 512 frames, 11.6 ms at 44100 Hz: a pause or a seek is heard within
    // two of them.
    uint16_t bufferFrames = 512;
};

class CallbackOutput {
public:
    CallbackOutput() = default;
    ~CallbackOutput() { close(); }
    CallbackOutput(const CallbackOutput&) = delete;
    CallbackOutput& operator=(const CallbackOutput&) = delete;

    // Opens the default device, paused; false with error set when there is none.
    bool open(const CallbackOutputConfig& config, SampleSource source, void* context, std::string& error);
    void start();
    void lock();
    void unlock();
    void close();

private:
    static void callback(void* self, Uint8* out, int bytes);

    SampleSource source_ = nullptr;
    void* context_ = nullptr;
    SDL_AudioDeviceID device_ = 0;
    bool subsystemStarted_ = false;
    std::unique_ptr<float[]> frames_;
    uint32_t capacity_ = 0;  // frames the float buffer holds
};
