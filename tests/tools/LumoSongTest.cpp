// Lumo's song sources (songs/lumo): they pack into an image the checked
// loader accepts, and the sung channel stays in step with its words.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "player/ImageCheck.h"
#include "player/SongPlayer.h"
#include "tools/SongPack.h"

namespace {

const std::string kSongFile = std::string(TUNEPACK_SOURCE_DIR) + "/songs/lumo/song.toml";

// The project's own song packs without a warning.
SongSource readLumo() {
    PackReport report;
    SongSource song = readSongSource(kSongFile, report);
    for (const std::string& warning : report.warnings) ADD_FAILURE() << "pack warns: " << warning;
    return song;
}

TEST(LumoSong, PacksIntoAnImageTheCheckedLoaderAccepts) {
    const SongSource song = readLumo();
    const std::vector<uint8_t> image = buildImage(song);
    const ImageCheck check = checkSongImage(image.data(), image.size());
    ASSERT_TRUE(check.ok) << check.message();

    auto player = std::make_unique<SongPlayer>();
    ASSERT_TRUE(player->parse(image.data()));
    ASSERT_NE(player->table.texts[0], nullptr);
    EXPECT_STREQ(player->table.texts[0],
                 "!DHAX_ !kwIH_k !br4AH_UHn !fAA_ks !jAH_mps !OW!vER_ !DHAX_ !lEY!zIY_ !dAA_g ");

    // One sound per channel for the whole song, chosen on the first tick.
    for (int c = 0; c < kTrackChannels; ++c) {
        const auto& programs = song.events[c][kPrograms];
        if (song.events[c][kNotes].empty()) continue;
        ASSERT_EQ(programs.size(), 1u) << "channel " << c;
        EXPECT_EQ(programs[0].tick, 0u) << "channel " << c;
    }
    EXPECT_FALSE(song.events[15][kNotes].empty()) << "nobody sings";

    // The player stops at length_ms: it must leave room for the last notes'
    // release and the effect tails, in whole seconds.
    EXPECT_GE(song.lengthMs, songEventMs(song) + 1000);
    EXPECT_EQ(song.lengthMs % 1000, 0u);
}

// Channel 15's notes step the phoneme reader: a note-on must find it held at
// a "!" and a note-off at a "_" (or, in a legato pair such as "!OW!vER_", at
// the "!" that the next note-on of the same tick releases). A note that comes
// while the reader is still speaking is lost and every later word slips.
TEST(LumoSong, VoiceStaysInStepWithTheWords) {
    SongSource song = readLumo();
    // Only the singing channel: the reader's timing does not depend on the
    // others, and the run stays short.
    for (int c = 0; c < kTrackChannels - 1; ++c)
        for (auto& array : song.events[c]) array.clear();
    const std::vector<uint8_t> image = buildImage(song);

    struct Watch {
        int32_t heldAtNoteOn = 0;   // reader state just before the tick
        int32_t heldAtNoteOff = 0;
        int noteOns = 0;
        std::vector<std::string> slips;
    } watch;

    auto player = std::make_unique<SongPlayer>();
    player->tickObserverContext = &watch;
    player->tickObserver = [](void* context, const SongPlayer& p) {
        auto& w = *static_cast<Watch*>(context);
        // The stream holds only channel 15's messages; running status is
        // written out again here for simplicity of the walk.
        bool noteOnInStream = false;
        struct Note { bool on; uint8_t key; };
        std::vector<Note> notes;
        uint8_t status = 0;
        for (uint32_t i = 0; i < p.streamLength && p.stream[i] != 0xFD;) {
            if (p.stream[i] & 0x80) status = p.stream[i++];
            const int kind = status >> 4;
            if (kind == 0xC) { ++i; continue; }
            const uint8_t a = p.stream[i], b = p.stream[i + 1];
            i += 2;
            if (kind == 0x9) {
                notes.push_back({b != 0, a});
                noteOnInStream |= b != 0;
            }
        }
        const double seconds = double(p.samplePosition) / 44100.0;
        for (const Note& n : notes) {
            if (n.on) {
                ++w.noteOns;
                if (!w.heldAtNoteOn)
                    w.slips.push_back("note-on " + std::to_string(n.key) + " at " + std::to_string(seconds) +
                                      " s while the reader was still speaking");
            } else if (!w.heldAtNoteOff && !(w.heldAtNoteOn && noteOnInStream)) {
                w.slips.push_back("note-off " + std::to_string(n.key) + " at " + std::to_string(seconds) +
                                  " s before the reader reached its \"_\"");
            }
        }
    };
    player->engine.fixSeeds(1);
    player->open(image.data(), nullptr);
    player->play();

    std::vector<float> buffer;
    while (player->playing.load()) {
        // Render up to the sample just before the next tick, note where the
        // reader stands, then let the tick happen.
        const uint32_t ahead = player->samplesToNextEvent;
        if (ahead > 1) {
            buffer.resize(2 * size_t(ahead - 1));
            player->render(buffer.data(), ahead - 1);
        }
        watch.heldAtNoteOn = player->engine.core().speech.waitNoteOn;
        watch.heldAtNoteOff = player->engine.core().speech.waitNoteOff;
        float frame[2];
        player->render(frame, 1);
    }

    for (const std::string& s : watch.slips) ADD_FAILURE() << s;
    // Every pass sings the whole line: one note for each "!" of the text.
    EXPECT_GT(watch.noteOns, 0);
    EXPECT_EQ(watch.noteOns % 11, 0);
}

}  // namespace
