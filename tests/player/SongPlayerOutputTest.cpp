// How the transport meets its audio output: the rewind of play runs under the
// output's lock, with the player silent, so that no render call overlaps it.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "player/SongPlayer.h"

namespace {

// The smallest image: no tempo records, 16 empty channels, no global block,
// no patches, no texts.
std::vector<uint8_t> emptyImage() {
    std::vector<uint8_t> image;
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) image.push_back(uint8_t(v >> (8 * i)));
    };
    put32(128);  // ticks per quarter note
    put32(0);
    put32(0);
    for (int c = 0; c < 16; ++c) put32(0);
    put32(0);
    put32(0);
    put32(0);
    return image;
}

// Notes what the player looks like whenever the lock is taken and given back.
struct WatchingOutput : AudioOutput {
    SongPlayer* player = nullptr;
    struct Seen {
        int32_t playing, stopped;
        uint32_t currentTick;
    };
    std::vector<Seen> atLock, atUnlock;
    int depth = 0;

    bool open(SampleSource, void*) override { return true; }
    void close() override {}
    void setVolume(float) override {}
    void lock() override {
        ++depth;
        atLock.push_back({player->playing.load(), player->stopped.load(), player->currentTick});
    }
    void unlock() override {
        atUnlock.push_back({player->playing.load(), player->stopped.load(), player->currentTick});
        --depth;
    }
};

TEST(SongPlayerOutput, PlayRewindsUnderTheOutputsLockWhileSilent) {
    const std::vector<uint8_t> image = emptyImage();
    auto player = std::make_unique<SongPlayer>();
    WatchingOutput output;
    output.player = player.get();
    player->open(image.data(), &output);
    player->play();
    // A song that has played on for a while, then is started again.
    player->currentTick = 999;
    output.atLock.clear();
    output.atUnlock.clear();
    player->play();

    ASSERT_EQ(output.atLock.size(), 1u);
    ASSERT_EQ(output.atUnlock.size(), 1u);
    EXPECT_EQ(output.depth, 0);
    // Taken before the rewind, with the player already silent ...
    EXPECT_EQ(output.atLock[0].playing, 0);
    EXPECT_EQ(output.atLock[0].stopped, 1);
    EXPECT_EQ(output.atLock[0].currentTick, 999u);
    // ... and given back after it, still silent.
    EXPECT_EQ(output.atUnlock[0].playing, 0);
    EXPECT_EQ(output.atUnlock[0].stopped, 1);
    EXPECT_EQ(output.atUnlock[0].currentTick, 0u);
    EXPECT_EQ(player->playing.load(), 1);
    EXPECT_EQ(player->stopped.load(), 0);
}

}  // namespace
