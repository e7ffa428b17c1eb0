// The LV2 instrument in a host: Lumo's events sent in random blocks sound bit
// for bit as `tunepack render` renders them at 44100 Hz and as the converted
// render at 48000 and 96000 Hz; saved state reopens identical; a port move is
// heard; a damaged bank or stray MIDI bytes change nothing.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "plugin/PortLayout.h"
#include "synth/ParamTable.h"
#include "tests/plugin/LilvHost.h"
#include "tests/plugin/SongMessages.h"
#include "tools/AtomicFile.h"
#include "tools/RenderCommand.h"
#include "tools/SongPack.h"

namespace {

constexpr uint32_t kSeed = 7;
constexpr double kSeconds = 6.0;
constexpr int kEngineRate = 44100;
constexpr uint32_t kLargestBlock = 4096;
constexpr const char* kBankUri = "urn:tunepack:bank";
constexpr const char* kTextUri = "urn:tunepack:text";

// The two channels are kept at equal length; firstDifference() takes the length from left alone.
struct Sound {
    std::vector<float> left;
    std::vector<float> right;
};

// Lumo packed from its sources, once for the whole suite.
class PluginTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test processes running at the same time out of each other's files.
        dir_ = std::filesystem::temp_directory_path() / ("tunepack-plugin-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        PackReport report;
        image_ = buildImage(readSongSource(std::string(TUNEPACK_SOURCE_DIR) + "/songs/lumo/song.toml", report));
        imagePath_ = (dir_ / "lumo.img").string();
        writeFileAtomically(imagePath_, image_);
        // Six seconds at 44100 Hz is 264600 engine frames; events from there on are not collected.
        events_ = songMessages(image_.data(), uint64_t(kSeconds * kEngineRate));
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    static Sound readWav(const std::string& path) {
        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        EXPECT_NE(f, nullptr) << path;
        // Room for two interleaved channels, so the file has to be stereo.
        std::vector<float> frames(2 * size_t(info.frames));
        sf_readf_float(f, frames.data(), info.frames);
        sf_close(f);
        Sound s;
        for (size_t i = 0; i < size_t(info.frames); ++i) {
            s.left.push_back(frames[2 * i]);
            s.right.push_back(frames[2 * i + 1]);
        }
        return s;
    }

    // `tunepack render --float --seed kSeed --seconds kSeconds [--rate rate]`.
    static Sound renderSong(int rate) {
        RenderOptions options;
        options.imagePath = imagePath_;
        // The rate is part of the name, so renders at different rates don't overwrite each other.
        options.outputPath = (dir_ / ("render-" + std::to_string(rate) + ".wav")).string();
        options.bits = SampleBits::float32;
        options.seconds = kSeconds;
        options.seed = kSeed;
        options.rate = rate;
        renderToFile(options);
        return readWav(options.outputPath);
    }

    // A fresh instance at the rate with Lumo's image loaded, the seed fixed,
    // restarted so that the song starts from the top.
    static void openWithSong(LilvHost& host, double rate) {
        ASSERT_TRUE(host.open(rate)) << host.log;
        // The seed ports are set before the first block runs, so the plugin sees them from the
        // load onwards and again at the restart.
        host.setPort(port::kSeedFixed, 1.0f);
        host.setPort(port::kSeed, float(kSeed));
        loadBank(host, imagePath_);
        host.restart();
    }

    static void loadBank(LilvHost& host, const std::string& path) {
        Sound ignored;
        // One short block is enough: run() drains the worker before it returns, so work scheduled
        // by this event is finished by then.
        host.run(64, {{0, {}, kBankUri, path, true}}, ignored.left, ignored.right);
    }

    // The song's events sent in blocks of random size (1 to 4096 frames),
    // each at the host frame on which its engine frame falls; `extra` events
    // go in at their host frames as well. `before` runs before each block
    // with the block's first frame.
    template <typename BeforeBlock>
    static Sound play(LilvHost& host, double rate, uint64_t frames, std::vector<std::pair<uint64_t, HostEvent>> extra,
                      uint32_t blockSeed, BeforeBlock before) {
        std::vector<std::pair<uint64_t, HostEvent>> timed = std::move(extra);
        // Rounds up from engine to host frames. Engine frame 100 at 48000 Hz gives 4800000 / 44100
        // = 108.8, so 109, and 109 maps back to 100.1, still frame 100; 108 would map back to 99.
        // At 44100 Hz the frame is unchanged.
        for (const TimedMessage& e : events_) {
            // The first host frame whose engine frame is e.frame.
            const uint64_t h = (e.frame * uint64_t(rate) + kEngineRate - 1) / kEngineRate;
            HostEvent ev;
            ev.midi = e.midi;
            timed.emplace_back(h, ev);
        }
        // Stable, because messages of one tick share a frame and must keep their order. At equal
        // frames an extra event goes ahead of the song's, since extras were put in first.
        std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // The same blockSeed gives the same block sizes, so two plays can differ in their events
        // or ports alone.
        std::mt19937 rng(blockSeed);
        std::uniform_int_distribution<uint32_t> blockSize(1, kLargestBlock);
        Sound out;
        size_t next = 0;
        for (uint64_t at = 0; at < frames;) {
            // The last block is cut short so that the sound is exactly `frames` long.
            const uint32_t n = uint32_t(std::min<uint64_t>(blockSize(rng), frames - at));
            // Called before the block runs, so a port set here already holds for the whole block.
            before(at);
            std::vector<HostEvent> block;
            // `next` carries over between blocks, so each event is sent once; one at or past
            // `frames` is not sent.
            for (; next < timed.size() && timed[next].first < at + n; ++next) {
                HostEvent e = timed[next].second;
                // Frames become relative to the block: an event at 5000 in a block that starts at
                // 4096 gets 904.
                e.frame = uint32_t(timed[next].first - at);
                block.push_back(e);
            }
            host.run(n, block, out.left, out.right);
            at += n;
        }
        return out;
    }
    static Sound play(LilvHost& host, double rate, uint64_t frames, std::vector<std::pair<uint64_t, HostEvent>> extra = {},
                      uint32_t blockSeed = 1) {
        return play(host, rate, frames, std::move(extra), blockSeed, [](uint64_t) {});
    }

    static size_t firstDifference(const Sound& a, const Sound& b, size_t from = 0) {
        // With no difference the result is the shorter length. Callers compare it with the full
        // expected length, so a sound that came out too short fails as well.
        const size_t n = std::min(a.left.size(), b.left.size());
        for (size_t i = from; i < n; ++i)
            if (a.left[i] != b.left[i] || a.right[i] != b.right[i]) return i;
        return n;
    }

    // Filled once by SetUpTestSuite() and only read by the tests, so their order doesn't matter.
    static inline std::filesystem::path dir_;
    static inline std::vector<uint8_t> image_;
    static inline std::string imagePath_;
    static inline std::vector<TimedMessage> events_;
};

TEST_F(PluginTest, SoundsBitForBitAsTheRenderAt44100) {
    const Sound render = renderSong(kEngineRate);
    ASSERT_EQ(render.left.size(), size_t(kSeconds * kEngineRate));
    LilvHost host;
    openWithSong(host, kEngineRate);
    const Sound plugin = play(host, kEngineRate, render.left.size());
    // With no latency the two sounds line up from index 0 and need no shift.
    EXPECT_EQ(host.port(port::kLatency), 0.0f);
    EXPECT_EQ(firstDifference(plugin, render), render.left.size());
    // Not silence that matches silence.
    EXPECT_GT(*std::max_element(render.left.begin(), render.left.end()), 0.1f);
}

TEST_F(PluginTest, SoundsAsTheConvertedRenderAtOtherRates) {
    for (const int rate : {48000, 96000}) {
        SCOPED_TRACE(rate);
        const Sound render = renderSong(rate);
        LilvHost host;
        openWithSong(host, rate);
        const uint64_t frames = uint64_t(kSeconds * rate);
        // The extra 8192 frames cover the latency: the comparison reads up to latency + frames -
        // 4096, which stays inside the sound for a latency below 8192.
        const Sound plugin = play(host, rate, frames + 8192);
        const uint32_t latency = uint32_t(host.port(port::kLatency));
        EXPECT_GT(latency, 0u);
        EXPECT_LT(latency, 8192u);
        // The render's converter is flushed at its end; the plugin plays on.
        const size_t compared = frames - 4096;
        double worst = 0.0;
        for (size_t j = 0; j < compared; ++j) {
            worst = std::max(worst, double(std::fabs(plugin.left[latency + j] - render.left[j])));
            worst = std::max(worst, double(std::fabs(plugin.right[latency + j] - render.right[j])));
        }
        // The converted sound is held to a tolerance, not to equal bits, and only the worst sample
        // counts.
        EXPECT_LE(worst, 1e-6);
        // What comes out before the latency has passed must be exact silence.
        for (uint32_t j = 0; j < latency; ++j) ASSERT_EQ(plugin.left[j], 0.0f) << j;
    }
}

TEST_F(PluginTest, SavedStateReopensIdentical) {
    const uint64_t frames = uint64_t(kSeconds * kEngineRate);
    LilvHost first;
    openWithSong(first, kEngineRate);
    // Edits the saved state must carry: a global byte and a patch byte moved
    // after the first block, and a new text for channel 16.
    first.setPort(port::kEditProgram, 1.0f);
    Sound ignored;
    // This block shows the plugin the chosen program while the edited ports are still at rest; the
    // next block then shows the moves.
    first.run(16, {{0, {}, kTextUri, "!hEH_lOW ", false}}, ignored.left, ignored.right);
    first.setPort(first.portIndex("reverb_level"), 90.0f);
    first.setPort(first.portIndex("filter1_cutoff"), 40.0f);
    first.run(16, {}, ignored.left, ignored.right);
    // Back to the top of the song, so that `before` starts where the reopened instance will.
    first.restart();
    const Sound before = play(first, kEngineRate, frames);
    const SavedState state = first.save();

    LilvHost second;
    // No bank is loaded here: only the seed ports are set, so the song has to come from the state.
    ASSERT_TRUE(second.open(kEngineRate));
    second.setPort(port::kSeedFixed, 1.0f);
    second.setPort(port::kSeed, float(kSeed));
    // The keys are numbers given out by the first host's map(), so this relies on both hosts
    // having mapped the state's URIs in the same order.
    ASSERT_TRUE(second.restore(state)) << second.log;
    // A different block seed, so the match must also hold when the song is cut into other blocks.
    const Sound after = play(second, kEngineRate, frames, {}, 2);
    EXPECT_EQ(firstDifference(before, after), frames);

    // The saved bank is a patches.toml that pack reads, and the edit is in it.
    const std::string patches = state.values.at(second.map("urn:tunepack:state#patches"));
    const std::vector<PatchData> read = parsePatchText(patches.c_str(), "saved");
    ASSERT_GT(read.size(), 1u);
    // Index 1 is the program picked through kEditProgram, and 40 is the value the cutoff port was
    // moved to.
    EXPECT_EQ(read[1].params[size_t(findParam(patchParams(), "filter1", "cutoff")->offset)], 40);
    const std::string song = state.values.at(second.map("urn:tunepack:state#song"));
    EXPECT_NE(song.find("!hEH_lOW "), std::string::npos) << song;
}

TEST_F(PluginTest, PortValuesOutsideTheirRangeTakeItsNearestEnd) {
    const ParamInfo* mode = findParam(patchParams(), "osc1", "mode");
    const ParamInfo* time = findParam(globalParams(), "reverb", "time");
    const ParamInfo* level = findParam(globalParams(), "reverb", "level");
    ASSERT_TRUE(mode && time && level);
    LilvHost host;
    openWithSong(host, kEngineRate);
    Sound ignored;
    // A block at the untouched values comes first, so that the settings below arrive as moves.
    host.run(16, {}, ignored.left, ignored.right);
    host.setPort(host.portIndex("osc1_mode"), 1000.0f);
    host.setPort(host.portIndex("reverb_time"), -5.0f);
    // NaN has no nearest end; the test expects it to land on the minimum.
    host.setPort(host.portIndex("reverb_level"), std::nanf(""));
    host.run(16, {}, ignored.left, ignored.right);
    const SavedState state = host.save();
    const std::vector<PatchData> patches =
        parsePatchText(state.values.at(host.map("urn:tunepack:state#patches")).c_str(), "saved");
    // This test leaves kEditProgram at its default and looks for the edit in patch 0.
    EXPECT_EQ(patches.at(0).params[size_t(mode->offset)], mode->max);
    const auto globals =
        readGlobals(parseTomlText(state.values.at(host.map("urn:tunepack:state#song")).c_str(), "saved"), "saved", {"texts"});
    EXPECT_EQ(globals[size_t(time->offset)], time->min);
    EXPECT_EQ(globals[size_t(level->offset)], level->min);
}

TEST_F(PluginTest, PortMoveIsHeardFromItsBlockOn) {
    // The channel that plays most, and its first program.
    int notes[16] = {};
    int program[16];
    // -1 marks a channel that has had no program change yet.
    std::fill(std::begin(program), std::end(program), -1);
    for (const TimedMessage& e : events_) {
        // The low four bits of the status are the channel and the high four the kind: 0x93 is a
        // note-on for channel index 3. The first byte is a status here because songMessages()
        // spells out running status.
        const int c = e.midi[0] & 0x0F;
        if ((e.midi[0] & 0xF0) == 0x90) ++notes[c];
        if ((e.midi[0] & 0xF0) == 0xC0 && program[c] < 0) program[c] = e.midi[1];
    }
    const int channel = int(std::max_element(std::begin(notes), std::end(notes)) - std::begin(notes));
    ASSERT_GE(program[channel], 0);
    const uint64_t frames = uint64_t(kSeconds * kEngineRate);
    // Both takes use block seed 1 and the same ports, so the move is the only thing that can set
    // them apart.
    auto take = [&](bool move, uint64_t* movedAt) {
        LilvHost host;
        openWithSong(host, kEngineRate);
        host.setPort(port::kEditProgram, float(program[channel]));
        return play(host, kEngineRate, frames, {}, 1, [&](uint64_t at) {
            // The channel level of the program nearly down to nothing, 2 s in.
            if (move && at >= 2 * kEngineRate && *movedAt == 0) {
                // Happens once, before the first block that starts at frame 88200 or later. Blocks
                // have at most 4096 frames, so that start is 92295 at the latest; movedAt can use
                // 0 for "not yet".
                host.setPort(host.portIndex("channel_level"), 1.0f);
                *movedAt = at;
            }
        });
    };
    uint64_t movedAt = 0;
    const Sound still = take(false, &movedAt);
    const Sound moved = take(true, &movedAt);
    ASSERT_GT(movedAt, 0u);
    const size_t differs = firstDifference(still, moved);
    // Nothing may change before the moved block, and the change must show within 512 frames of its
    // start. A move that is never heard gives 264600 and fails the second check.
    EXPECT_GE(differs, movedAt);
    EXPECT_LT(differs, movedAt + 4 * 128) << "heard only from " << differs;
}

TEST_F(PluginTest, DamagedBankIsRefusedAndTheOldBankPlays) {
    const std::string truncated = (dir_ / "truncated.img").string();
    writeFileAtomically(truncated, std::vector<uint8_t>(image_.begin(), image_.begin() + std::ptrdiff_t(image_.size() / 2)));
    const std::string badToml = (dir_ / "bad.toml").string();
    // Well-formed TOML, so this case needs a refusal based on the contents, unlike the cut image
    // and the file that is never written.
    writeFileAtomically(badToml, std::string("[[patch]]\nprogram = 0\n[patch.osc1]\nlevel = 900\n"));
    const std::string missing = (dir_ / "missing.img").string();

    const uint64_t frames = 2 * kEngineRate;
    LilvHost clean;
    openWithSong(clean, kEngineRate);
    const Sound expected = play(clean, kEngineRate, frames);
    for (const std::string& path : {truncated, badToml, missing}) {
        LilvHost host;
        openWithSong(host, kEngineRate);
        // The frame given here is a placeholder; play() sets it from the host frame paired with
        // the event.
        HostEvent load{0, {}, kBankUri, path, true};
        // The load comes at frame 22050, half a second into two, so the song is already playing
        // and goes on long after it.
        const Sound heard = play(host, kEngineRate, frames, {{kEngineRate / 2, load}});
        EXPECT_EQ(firstDifference(heard, expected), frames) << path;
        // The log has to name the file, so a load that was silently ignored would fail too.
        EXPECT_NE(host.log.find(path), std::string::npos) << host.log;
    }
}

TEST_F(PluginTest, SystemBytesAndBrokenMessagesNeverReachTheEngine) {
    const uint64_t frames = 2 * kEngineRate;
    LilvHost clean;
    openWithSong(clean, kEngineRate);
    const Sound expected = play(clean, kEngineRate, frames);
    // In order: three single system bytes, a whole system exclusive message, data without a
    // status, a note-on lacking its velocity, a note-on with a status byte in place of its key,
    // and a program change without its number.
    const std::vector<std::vector<uint8_t>> stray = {
        {0xFF}, {0xFD}, {0xF8}, {0xF0, 0x7E, 0xF7}, {0x3C, 0x40}, {0x90, 0x3C}, {0x90, 0x80, 0x40}, {0xC0}};
    std::vector<std::pair<uint64_t, HostEvent>> extra;
    for (size_t i = 0; i < stray.size(); ++i) {
        HostEvent e;
        e.midi = stray[i];
        // Spreads the eight messages evenly through the song: 88200 / 10 puts them at 8820, 17640
        // and so on up to 70560.
        extra.emplace_back(uint64_t(i + 1) * frames / (stray.size() + 2), e);
    }
    LilvHost host;
    openWithSong(host, kEngineRate);
    EXPECT_EQ(firstDifference(play(host, kEngineRate, frames, extra), expected), frames);
}

}  // namespace
