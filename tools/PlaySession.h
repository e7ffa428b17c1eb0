// What `tunepack play` plays: a song image run through the player on the sound
// output's thread, with seeks and reloads that land at once. A background
// renderer plays the song ahead from its start and keeps a copy of the whole
// player every few seconds; a seek starts from the nearest copy before its
// target and renders only the stretch after it. A reload keeps the sound that
// is playing and swaps in the new song's patches, parameters, texts and
// events at the same position, so the new sound is heard from the next
// control frame.
//
// Threads: the constructor, setImage, seek, reload, setChannelMask, pause and
// the queries run on the caller's (main) thread; renderSource runs on the
// output's thread, under the output's lock, which the main thread takes
// around every swap. The background renderer only ever touches its own
// player and the snapshot list.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "player/SongPlayer.h"
#include "tools/SongEnd.h"

struct PlayLevels {
    float peak[2] = {0.0f, 0.0f};  // largest magnitude on each side since the last reading
    uint64_t clamped = 0;          // samples the 16-bit conversion limited, since the start
};

// A copy of the player every 4 s of song: a seek renders at most that much
// (about 0.1 s of work), and at 2.5 MB a copy a ten-minute song keeps under
// 400 MB of them.
constexpr uint64_t kSnapshotFrames = 4 * kSongRate;

class PlaySession {
public:
    // Takes the image bytes (already checked) and the song's fixed settings.
    PlaySession(std::vector<uint8_t> image, uint32_t seed, uint32_t channelMask,
                uint64_t snapshotFrames = kSnapshotFrames);
    ~PlaySession();
    PlaySession(const PlaySession&) = delete;
    PlaySession& operator=(const PlaySession&) = delete;

    // The lock the sound output holds around renderSource, taken around swaps.
    void setOutputLock(void (*lock)(void*), void (*unlock)(void*), void* context);

    static int renderSource(void* context, float* out, uint32_t count);

    // Moves playback to frame (clamped to the song); before the output
    // starts, this is --from.
    void seek(uint64_t frame);
    // Plays a new image from the frame that is playing now.
    void reload(std::vector<uint8_t> image);
    void setChannelMask(uint32_t mask);
    uint32_t channelMask() const { return mask_; }
    void setPaused(bool paused) { paused_.store(paused); }
    bool paused() const { return paused_.load(); }

    uint64_t position() const { return position_.load(); }
    // Where the song ends (the render tool's rule), once the background
    // renderer has got there.
    std::optional<uint64_t> endFrame() const;
    bool finished() const { return finished_.load(); }
    int busyVoices() const { return busyVoices_.load(); }
    PlayLevels takeLevels();

private:
    struct Snapshot {
        uint64_t frame;
        std::unique_ptr<SongPlayer> player;
    };

    void startAhead();
    void stopAhead();
    void runAhead(std::shared_ptr<const std::vector<uint8_t>> image, uint32_t mask, uint64_t generation);
    int render(float* out, uint32_t count);
    // A player at frame of the current image, from the nearest snapshot.
    void prepareAt(SongPlayer& player, uint64_t frame);
    void swapLive();
    // The frame of the song's last event, from a walk of its sequencer.
    uint64_t findLastEvent();

    std::shared_ptr<const std::vector<uint8_t>> image_;
    uint32_t seed_;
    uint32_t mask_;
    uint64_t snapshotFrames_;

    // The player the output renders, and the one a seek prepares; swapped
    // under the output's lock.
    std::unique_ptr<SongPlayer> live_;
    std::unique_ptr<SongPlayer> spare_;
    // Images that a live or spare player may still read.
    std::shared_ptr<const std::vector<uint8_t>> liveImage_;
    void (*lock_)(void*) = nullptr;
    void (*unlock_)(void*) = nullptr;
    void* lockContext_ = nullptr;

    SongEnd liveEnd_;  // the render tool's end rule, applied to what the output plays
    std::atomic<bool> paused_{false};
    std::atomic<bool> finished_{false};
    std::atomic<uint64_t> position_{0};
    std::atomic<uint64_t> end_{0};  // 0: not known yet
    std::atomic<int> busyVoices_{0};
    std::atomic<uint32_t> peakBits_[2] = {};
    std::atomic<uint64_t> clamped_{0};

    // The background renderer.
    mutable std::mutex snapshotMutex_;
    std::vector<Snapshot> snapshots_;
    uint64_t generation_ = 0;
    std::atomic<bool> stopAhead_{false};
    std::thread ahead_;
};
