// What the streaming output needs of a sound device: one looping ring of
// 16-bit stereo frames at 44100 Hz, a readable play cursor, and stretches of
// the ring that can be locked and written while it plays.
//
// Threads: create, play and release on the thread that opens the stream;
// playCursor, lock, unlock and restore on the feeder (and playCursor also on
// whoever asks the stream for its position), never two at once: the stream
// calls them under its lock.
#pragma once

#include <cstdint>

enum class SoundResult {
    ok,
    bufferLost,  // the device took the buffer's memory away; restore, then retry
    failed,
};

// A locked stretch of the ring: one region, or two when it runs past the end.
// Both start on a whole frame (the ring itself starts on one), so the stream
// writes them as 16-bit samples.
struct SoundRegions {
    uint8_t* first = nullptr;
    uint32_t firstBytes = 0;
    uint8_t* second = nullptr;
    uint32_t secondBytes = 0;
};

class SoundBackend {
public:
    virtual ~SoundBackend() = default;

    // Opens the device with a ring of bufferBytes bytes, not yet playing.
    virtual bool create(uint32_t bufferBytes) = 0;
    // Starts looping playback from offset 0.
    virtual bool play() = 0;
    // Bytes from the ring's start to the frame being played now.
    virtual SoundResult playCursor(uint32_t& cursor) = 0;
    virtual SoundResult lock(uint32_t offset, uint32_t bytes, SoundRegions& regions) = 0;
    virtual bool unlock(const SoundRegions& regions) = 0;
    // Makes a lost buffer lockable again; false when it cannot be brought back.
    virtual bool restore() = 0;
    // Stops playback and frees the device; safe to call when nothing exists.
    virtual void release() = 0;
};
