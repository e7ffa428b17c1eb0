// What the LV2 instrument's run() costs over the engine's own render: the
// first 20 s of Lumo's events, rendered by the engine split at each event's
// frame, and played through the plugin in a lilv host in the same 256-frame
// blocks. overhead_percent is the plugin's time over the engine's, less 100.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "player/SongPlayer.h"
#include "plugin/PortLayout.h"
#include "tests/plugin/LilvHost.h"
#include "tests/plugin/SongMessages.h"
#include "tools/AtomicFile.h"
#include "tools/SongPack.h"

namespace {

constexpr uint32_t kBlock = 256;
constexpr uint64_t kFrames = 20 * 44100;

struct Song {
    std::vector<uint8_t> image;
    std::string imagePath;
    std::vector<TimedMessage> events;
};

// Lumo, packed, and its channel messages at their frames through the
// player's own sequencer.
const Song& lumo() {
    static const Song song = [] {
        Song s;
        PackReport report;
        s.image = buildImage(readSongSource(std::string(TUNEPACK_SOURCE_DIR) + "/songs/lumo/song.toml", report));
        s.imagePath = "/tmp/tunepack-plugin-bench-lumo.img";
        writeFileAtomically(s.imagePath, s.image);
        s.events = songMessages(s.image.data(), kFrames);
        return s;
    }();
    return song;
}

// The song as the player starts it on the engine front, then its messages
// applied between renders at their frames.
double engineSeconds(const Song& song, EngineFront& front, const TrackTable& table, std::vector<float>& left,
                     std::vector<float>& right) {
    const auto start = std::chrono::steady_clock::now();
    front.fixSeeds(1);
    static_cast<void>(front.setBank(table.patchBank, table.patchBankSize));
    front.setGlobals(table.globalBlock);
    static_cast<void>(front.setTexts(table.texts));
    front.reset();
    size_t next = 0;
    for (uint64_t at = 0; at < kFrames; at += kBlock) {
        uint64_t done = at;
        for (; next < song.events.size() && song.events[next].frame < at + kBlock; ++next) {
            const TimedMessage& e = song.events[next];
            front.renderPlanar(left.data() + (done - at), right.data() + (done - at), uint32_t(e.frame - done));
            done = e.frame;
            uint8_t stream[4] = {};
            std::copy(e.midi.begin(), e.midi.end(), stream);
            stream[e.midi.size()] = kEndOfStream;  // the end of an event stream
            front.processStream(stream);
        }
        front.renderPlanar(left.data() + (done - at), right.data() + (done - at), uint32_t(at + kBlock - done));
        benchmark::DoNotOptimize(left.data());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double pluginSeconds(const Song& song, LilvHost& host, std::vector<float>& left, std::vector<float>& right) {
    host.restart();
    const auto start = std::chrono::steady_clock::now();
    size_t next = 0;
    std::vector<HostEvent> block;
    for (uint64_t at = 0; at < kFrames; at += kBlock) {
        block.clear();
        for (; next < song.events.size() && song.events[next].frame < at + kBlock; ++next) {
            HostEvent e;
            e.frame = uint32_t(song.events[next].frame - at);
            e.midi = song.events[next].midi;
            block.push_back(std::move(e));
        }
        left.clear();
        right.clear();
        host.run(kBlock, block, left, right);
        benchmark::DoNotOptimize(left.data());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PluginRunOverEngine(benchmark::State& state) {
    setenv("LV2_PATH", TUNEPACK_LV2_PATH, 1);
    const Song& song = lumo();
    auto player = std::make_unique<SongPlayer>();
    player->parse(song.image.data());
    LilvHost host;
    if (!host.open(44100)) {
        state.SkipWithError("the plugin does not start");
        return;
    }
    host.setPort(port::kSeedFixed, 1.0f);
    host.setPort(port::kSeed, 1.0f);
    std::vector<float> left(kBlock), right(kBlock);
    host.run(64, {{0, {}, "urn:tunepack:bank", song.imagePath, true}}, left, right);
    left.reserve(kBlock);
    right.reserve(kBlock);
    double engineTotal = 0.0;
    double pluginTotal = 0.0;
    for (auto _ : state) {
        left.resize(kBlock);
        right.resize(kBlock);
        engineTotal += engineSeconds(song, player->engine, player->table, left, right);
        const double plugin = pluginSeconds(song, host, left, right);
        pluginTotal += plugin;
        state.SetIterationTime(plugin);
    }
    state.counters["engine_realtime_factor"] = double(kFrames) / 44100.0 * double(state.iterations()) / engineTotal;
    state.counters["plugin_realtime_factor"] = double(kFrames) / 44100.0 * double(state.iterations()) / pluginTotal;
    state.counters["overhead_percent"] = 100.0 * (pluginTotal / engineTotal - 1.0);
}
BENCHMARK(BM_PluginRunOverEngine)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
