// Channel 15 of a small song sings: long notes of a bright sawtooth patch
// while the channel's text holds one vowel per note. Played through the
// whole player (image, sequencer, engine, voices, channel strip, master), each
// vowel must show the first two formants of its frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "player/ImageWriter.h"
#include "player/SongPlayer.h"
#include "synth/SynthEngine.h"
#include "synth/speech/FormantFrames.h"
#include "tests/support/FormantAnalysis.h"

namespace {

constexpr int kRate = 44100;
constexpr int kSingingChannel = 15;
constexpr uint32_t kTicksPerQuarter = 128;  // at 120 bpm: 256 ticks a second
constexpr uint32_t kNoteTicks = 256;
constexpr uint32_t kNoteSpacing = 320;
constexpr uint32_t kFirstNote = 32;
constexpr uint8_t kKeyA2 = 45;  // 110 Hz
constexpr double kPitch = 110.0;

struct Vowel {
    const char* name;
    int frame;
};
const Vowel kVowels[] = {{"IY", 17}, {"EH", 16}, {"AE", 1}, {"AH", 60}, {"UW", 61}, {"ER", 19}};

// A rising sawtooth on oscillator 1, held at full level; every other stage
// (filters, shapers, chorus, compressor, sends) stays off.
PatchBytes sawPatch() {
    PatchBytes p;
    p.voice[0] = 64;    // pan centre
    p.voice[1] = 64;    // no transpose
    p.voice[2] = 1;     // osc 1: saw
    p.voice[4] = 64;    // its transpose
    p.voice[5] = 64;    // and detune
    p.voice[6] = 127;   // colour 127: rising saw
    p.voice[7] = 128;   // level
    p.voice[34] = 128;  // envelope 1: full sustain
    p.voice[35] = 64;   // held while the key is down
    p.voice[36] = 40;   // short release
    p.voice[37] = 128;  // gain
    p.channel[0] = 128;   // channel level
    p.channel[9] = 64;    // chorus off
    p.channel[10] = 64;
    p.polyphony = 1;
    return p;
}

std::vector<uint8_t> vowelSong() {
    ImageWriter w;
    w.ticksPerQuarter = kTicksPerQuarter;
    w.addTempo(0, 500000);
    w.addProgram(kSingingChannel, 0, 0);
    std::string text;
    uint32_t tick = kFirstNote;
    for (const Vowel& v : kVowels) {
        w.addNote(kSingingChannel, tick, kKeyA2, 100);
        w.addNote(kSingingChannel, tick + kNoteTicks, kKeyA2, 0);
        text += std::string("!") + v.name + "_ ";
        tick += kNoteSpacing;
    }
    w.endTick = tick + kNoteSpacing;
    w.patchBank = buildPatchBank({sawPatch()});
    w.texts = {text};
    return w.write();
}

}  // namespace

TEST(SpeechSong, ChannelFifteenSingsTheTableVowels) {
    const std::vector<uint8_t> image = vowelSong();
    auto player = std::make_unique<SongPlayer>();
    player->engine.fixSeeds(1);
    player->open(image.data(), nullptr);
    player->play();

    const double secondsPerTick = 0.5 / kTicksPerQuarter;
    const size_t total = size_t(double(kFirstNote + kNoteSpacing * std::size(kVowels)) * secondsPerTick * kRate);
    std::vector<float> stereo(2 * total);
    for (size_t done = 0; done < total;) {
        const uint32_t n = uint32_t(std::min<size_t>(928, total - done));
        player->render(stereo.data() + 2 * done, n);
        done += n;
    }

    FormantFrame frames[kFrameCount];
    buildFormantFrames(frames);
    for (size_t i = 0; i < std::size(kVowels); ++i) {
        // The last 0.37 s of each one-second note: the reader has long reached
        // the vowel's hold.
        const double noteEnd = double(kFirstNote + kNoteSpacing * i + kNoteTicks) * secondsPerTick;
        const size_t end = size_t(noteEnd * kRate) - 512;
        std::vector<double> left;
        double energy = 0.0;
        for (size_t s = end - 4 * 4096; s < end; ++s) {
            left.push_back(stereo[2 * s]);
            energy += double(stereo[2 * s]) * double(stereo[2 * s]);
            ASSERT_EQ(stereo[2 * s], stereo[2 * s + 1]) << "speech leaves channel 15 in mono";
        }
        ASSERT_GT(energy / double(left.size()), 1e-6) << kVowels[i].name << " is silent";
        const MeasuredFormants got = lpcFormants(decimateBy4(left), kRate / 4.0, 16);
        const double f1 = frames[kVowels[i].frame].values[kColF1];
        const double f2 = frames[kVowels[i].frame].values[kColF2];
        EXPECT_NEAR(got.f1, f1, std::max(kPitch, 0.12 * f1)) << kVowels[i].name << " F1";
        EXPECT_NEAR(got.f2, f2, std::max(kPitch, 0.12 * f2)) << kVowels[i].name << " F2";
    }
}

// Without a voice on channel 15 the reader still runs every control frame, but
// nothing is rendered: the noise and the filter memories stand still until
// the channel sounds again.
TEST(SpeechSong, ReaderRunsButSynthesisRestsWithoutAVoice) {
    auto engine = std::make_unique<SynthEngine>();
    const std::vector<uint8_t> bank = buildPatchBank({sawPatch()});
    const char* texts[kTextSlots] = {"ax"};
    ASSERT_EQ(engine->init(bank.data(), kRate), EngineResult::Ok);
    engine->speech.setTexts(texts);
    std::vector<float> out(2 * 128 * 8);
    engine->render(out.data(), 128 * 8, nullptr, 0);
    EXPECT_EQ(engine->speech.toFrame, 0);  // "ax" was read
    EXPECT_EQ(engine->speech.noiseState, 0u);
    EXPECT_EQ(engine->speech.resonators[1].y1, 0.0f);
    EXPECT_EQ(engine->speech.previousSource, 0.0f);

    const uint8_t noteOn[] = {0x9F, kKeyA2, 100, 0xFD};
    engine->processEvents(noteOn);
    engine->render(out.data(), 128 * 2, nullptr, 0);
    EXPECT_NE(engine->speech.noiseState, 0u);
    EXPECT_NE(engine->speech.resonators[1].y1, 0.0f);
}
