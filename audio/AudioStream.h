// Streaming audio output: a feeder thread pulls samples from the player into
// a looping 65536-byte ring of 16-bit stereo frames that the sound device
// plays. Each pass writes, right behind the play cursor, exactly as many
// frames as have been played since the last pass, so what is written is heard
// one ring length (about 371.5 ms) later.
//
// Threads: open, close and setVolume on the window thread; position and wake
// from any thread; the source is called only on the feeder, under the lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "audio/SoundBackend.h"
#include "audio/WakeEvent.h"
#include "player/AudioOutput.h"

constexpr uint32_t kRingBytes = 65536;
constexpr uint32_t kBytesPerFrame = 4;
// The feeder hands out whole groups of 8 frames.
constexpr uint32_t kCursorGranule = 32;
constexpr int kPassWaitMs = 21;
// Beyond this many bytes between the write position and the cursor the feeder
// is taken to have fallen behind, and the position query repeats itself.
constexpr uint32_t kBehindBytes = 16384;
// A buffer that stays lost through this many restores in one pass is given up
// for good: the feeder ends instead of spinning under the lock.
constexpr int kMaxRestores = 64;

// How the stream is driven: by its own feeder thread, or pass by pass by the
// caller (the tests), with feedPass.
enum class FeederMode { thread, manual };

// What one pass did.
enum class PassResult {
    idle,      // the cursor had not moved on by a whole granule
    rendered,  // the source ran for the stretch played since the last pass
    skipped,   // the buffer was lost: restored, and the stretch left as it was
    gaveUp,    // the buffer could not be restored; the feeder ends
};

class AudioStream : public AudioOutput {
public:
    explicit AudioStream(SoundBackend& backend, FeederMode mode = FeederMode::thread)
        : backend_(backend), mode_(mode) {}
    ~AudioStream() override { close(); }
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    // True when the device plays; on failure everything made so far is freed.
    bool open(SampleSource source, void* context) override;
    void close() override;
    // Bytes of the source's stream heard so far (4 per frame); negative while
    // the ring's initial silence plays.
    int32_t position();
    void setVolume(float volume) override { gain_.store(volume * 32768.0f, std::memory_order_relaxed); }
    // Runs the next pass at once instead of after the rest of its wait.
    void wake();
    void lock() override { lock_.lock(); }
    void unlock() override { lock_.unlock(); }

    // One pass of the feeder: read the cursor, render and write the stretch
    // played since the last pass. The feeder thread calls it every 21 ms.
    PassResult feedPass();

    uint32_t writePosition() const { return writePos_; }

private:
    void feederLoop();
    void convertInto(const SoundRegions& regions);
    void raisePriority();

    SoundBackend& backend_;
    const FeederMode mode_;
    bool created_ = false;

    SampleSource source_ = nullptr;
    void* context_ = nullptr;
    std::atomic<float> gain_{0.0f};
    std::atomic<int32_t> stop_{0};
    std::thread feeder_;

    uint32_t playCursor_ = 0;
    uint32_t writePos_ = 0;

    WakeEvent wakeEvent_;

    std::mutex lock_;

    // Counted modulo 2^32 and read as signed, so that hours of play wrap
    // instead of overflowing.
    uint32_t bytesHandedOut_ = 0;
    int32_t lastPosition_ = 0;

    // The largest stretch is 65504 bytes, 16376 frames.
    std::array<float, kRingBytes / 2> samples_{};
};
