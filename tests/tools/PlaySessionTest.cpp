// What `tunepack play` plays: seeks from snapshots, reloads that keep the
// sound, and the end of the song, each against the player run from the start.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "player/ImageWriter.h"
#include "player/SongPlayer.h"
#include "tests/support/TestImages.h"
#include "tools/PlaySession.h"
#include "tools/SongEnd.h"

namespace {

constexpr uint32_t kSeed = 7;
// Small snapshot steps, so that a short song has many of them.
constexpr uint64_t kSnapshotStep = 3000;

// Two seconds of a held saw on channel 0 and a shorter one on channel 3;
// level is oscillator 1's level in program 0.
std::vector<uint8_t> heldSong(uint8_t level) {
    ImageWriter w;
    w.addTempo(0, 500000);
    w.addNote(0, 0, 57, 100);
    w.addNote(0, 512, 57, 0);
    w.addNote(3, 100, 45, 90);
    w.addNote(3, 300, 45, 0);
    PatchBytes p;
    p.polyphony = 4;
    p.voice[0] = p.voice[1] = 64;
    p.voice[2] = 1;  // saw
    p.voice[4] = p.voice[5] = 64;
    p.voice[7] = level;
    p.voice[34] = 128;
    p.voice[35] = 64;
    p.voice[36] = 40;
    p.voice[37] = 128;
    p.channel[0] = 128;
    p.channel[9] = p.channel[10] = 64;
    p.channel[24] = 64;
    w.patchBank = buildPatchBank({p});
    return w.write();
}

// The song rendered from its start for frames frames, as `tunepack render` does.
std::vector<float> reference(const std::vector<uint8_t>& image, uint64_t frames) {
    auto player = std::make_unique<SongPlayer>();
    player->engine.fixSeeds(kSeed);
    player->open(image.data(), nullptr);
    player->play();
    std::vector<float> out(2 * frames);
    for (uint64_t at = 0; at < frames;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(frames - at, 1000));
        player->render(out.data() + 2 * at, n);
        at += n;
    }
    return out;
}

std::vector<float> play(PlaySession& session, uint64_t frames) {
    std::vector<float> out(2 * frames);
    // Pieces of an odd size, as no output asks for.
    for (uint64_t at = 0; at < frames;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(frames - at, 333));
        PlaySession::renderSource(&session, out.data() + 2 * at, n);
        at += n;
    }
    return out;
}

void waitForSnapshots(const PlaySession& session) {
    for (int i = 0; i < 2000 && !session.endFrame(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(session.endFrame());
}

bool sameFrames(const std::vector<float>& a, const std::vector<float>& whole, uint64_t from) {
    return std::equal(a.begin(), a.end(), whole.begin() + std::ptrdiff_t(2 * from));
}

TEST(PlaySession, SeekPlaysWhatTheSongPlaysThere) {
    const std::vector<uint8_t> image = smallSongImage();
    const std::vector<float> whole = reference(image, 80000);
    for (bool ready : {false, true}) {
        for (uint64_t target : {0u, 1u, 2999u, 3000u, 12345u, 40000u}) {
            SCOPED_TRACE(testing::Message() << "target " << target << (ready ? " from snapshots" : ""));
            PlaySession session(image, kSeed, kAllChannels, kSnapshotStep);
            if (ready) waitForSnapshots(session);
            play(session, 500);
            session.seek(target);
            EXPECT_EQ(session.position(), target);
            EXPECT_TRUE(sameFrames(play(session, 4000), whole, target));
        }
    }
}

TEST(PlaySession, ReloadKeepsTheSoundAndTakesTheEditAtTheNextFrame) {
    const std::vector<uint8_t> before = heldSong(100);
    const std::vector<float> whole = reference(before, 40000);
    constexpr uint64_t kReloadAt = 10050;  // inside a control frame
    constexpr uint64_t kNextFrame = 10112;  // the next 128-sample boundary

    PlaySession same(before, kSeed, kAllChannels, kSnapshotStep);
    std::vector<float> out = play(same, kReloadAt);
    same.reload(before);
    const std::vector<float> rest = play(same, 40000 - kReloadAt);
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(out, whole) << "a reload that changed nothing changed the sound";

    PlaySession edited(before, kSeed, kAllChannels, kSnapshotStep);
    std::vector<float> heard = play(edited, kReloadAt);
    edited.reload(heldSong(40));
    const std::vector<float> after = play(edited, 40000 - kReloadAt);
    heard.insert(heard.end(), after.begin(), after.end());
    size_t firstDifference = 0;
    while (firstDifference < heard.size() && heard[firstDifference] == whole[firstDifference]) ++firstDifference;
    EXPECT_EQ(firstDifference / 2, kNextFrame);
}

TEST(PlaySession, EndsWhereTheRenderEnds) {
    const std::vector<uint8_t> image = smallSongImage();
    // Where the render tool stops.
    auto player = std::make_unique<SongPlayer>();
    SongEnd end;
    player->engine.fixSeeds(kSeed);
    end.watch(*player);
    player->open(image.data(), nullptr);
    player->play();
    uint64_t frames = 0;
    std::vector<float> buffer(2 * 1000);
    while (!end.ended()) {
        player->render(buffer.data(), 1000);
        frames += end.scan(*player, buffer.data(), 1000, frames);
    }

    PlaySession session(image, kSeed, kAllChannels, kSnapshotStep);
    waitForSnapshots(session);
    EXPECT_EQ(*session.endFrame(), frames);
    session.seek(frames - 100);
    const std::vector<float> tail = play(session, 300);
    EXPECT_TRUE(session.finished());
    EXPECT_TRUE(std::all_of(tail.begin() + 200, tail.end(), [](float x) { return x == 0.0f; }));
}

}  // namespace

