// Where a render of a song stops when no length is given: once the song has
// sent its last event, after one second in which both sides stay below
// -96 dBFS, or 30 s after the last event at the latest.
#pragma once

#include <cmath>
#include <cstdint>

#include "player/SongPlayer.h"

struct SongEnd {
    static constexpr uint64_t kSilentTail = 44100;        // one second of silence ends a song
    static constexpr uint64_t kLongestTail = 30 * kSongRate;  // at most this long after the last event

    uint64_t lastEventFrame = 0;
    uint64_t silentRun = 0;
    bool done = false;

    // Follows the player's ticks; set before the player opens its song.
    void watch(SongPlayer& player) {
        player.tickObserver = &recordTick;
        player.tickObserverContext = this;
    }

    // Of the n frames just rendered from firstFrame on, how many belong to
    // the song; fewer than n, or ended() true, once it is over.
    uint32_t scan(const SongPlayer& player, const float* frames, uint32_t n, uint64_t firstFrame) {
        if (done) return 0;
        if (player.playing.load() != 0) return n;
        // -96 dBFS, worked out once a call: the compiler leaves it to the library.
        const float silence = float(std::pow(10.0, -96.0 / 20.0));
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t at = firstFrame + i;
            if (at < lastEventFrame) continue;
            silentRun = isSilent(frames + 2 * i, silence) ? silentRun + 1 : 0;
            if (silentRun >= kSilentTail || at + 1 >= lastEventFrame + kLongestTail) {
                done = true;
                return i + 1;
            }
        }
        return n;
    }
    bool ended() const { return done; }

private:
    // Both sides below the silence level.
    static bool isSilent(const float* frame, float silence) {
        return std::fabs(frame[0]) < silence && std::fabs(frame[1]) < silence;
    }
    static void recordTick(void* context, const SongPlayer& player) {
        static_cast<SongEnd*>(context)->lastEventFrame = player.samplePosition;
    }
};
