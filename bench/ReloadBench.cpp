// From a save to the new sound in `tunepack play --watch`: Lumo's sources
// packed in memory and reloaded into a session playing a minute into the song.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tools/PlaySession.h"
#include "tools/SongInput.h"

namespace {

void BM_SaveToNewSound(benchmark::State& state) {
    const std::string song = std::string(TUNEPACK_SOURCE_DIR) + "/songs/lumo/song.toml";
    std::vector<std::string> warnings;
    PlaySession session(readSongInput(song, warnings).image, 1, 0xFFFFu);
    session.seek(60 * 44100);
    for (auto _ : state) {
        SongInput edited = readSongInput(song, warnings);
        session.reload(std::move(edited.image));
    }
    state.SetLabel("pack and reload of songs/lumo");
}
BENCHMARK(BM_SaveToNewSound)->Unit(benchmark::kMillisecond);

}  // namespace
