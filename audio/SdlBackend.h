// The sound back end on SDL2. SDL pulls sound through a callback, so the
// looping buffer of a sound card is emulated: the callback plays the ring
// from its play cursor and moves the cursor on, and the feeder writes the
// stretch behind the cursor as it would into the card's own buffer.
//
// Threads: the callback runs on SDL's audio thread and touches only the ring
// ahead of the cursor and the cursor itself; everything else is the stream's.
#pragma once

#include <SDL.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/SoundBackend.h"

class SdlBackend : public SoundBackend {
public:
    SdlBackend() = default;
    ~SdlBackend() override { release(); }
    SdlBackend(const SdlBackend&) = delete;
    SdlBackend& operator=(const SdlBackend&) = delete;

    bool create(uint32_t bufferBytes) override;
    bool play() override;
    SoundResult playCursor(uint32_t& cursor) override;
    SoundResult lock(uint32_t offset, uint32_t bytes, SoundRegions& regions) override;
    bool unlock(const SoundRegions& regions) override;
    // SDL never takes the ring away.
    bool restore() override { return true; }
    void release() override;

private:
    static void callback(void* self, Uint8* out, int bytes);

    SDL_AudioDeviceID device_ = 0;
    bool subsystemStarted_ = false;
    std::unique_ptr<uint8_t[]> ring_;
    uint32_t ringBytes_ = 0;
    std::atomic<uint32_t> cursor_{0};
    // SDL's ticks when play started the device, and whether the callback has
    // run since: only the callback reads and sets that once playing.
    std::atomic<uint64_t> playMs_{0};
    bool called_ = false;
    // Bumped at every unlock, so that what the feeder wrote is visible to the
    // callback when it comes round to it.
    std::atomic<uint32_t> published_{0};
};
