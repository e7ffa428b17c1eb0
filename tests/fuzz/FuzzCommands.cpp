// What the commands do after loading, end to end on the fuzzer's song
// (FuzzSongImage): events lists the ticks at the sample positions the
// player reaches when it renders; render writes a file of finite samples;
// unpack then pack gives the same image back, or pack names a value out of
// range that the image held.
#include <sndfile.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "player/SongPlayer.h"
#include "tests/fuzz/FuzzSongImage.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tools/AtomicFile.h"
#include "tools/Commands.h"
#include "tools/EventsCommand.h"
#include "tools/ImageFile.h"
#include "tools/InputFile.h"
#include "tools/PackCommand.h"
#include "tools/RenderCommand.h"
#include "tools/UnpackCommand.h"

namespace {

namespace fs = std::filesystem;

constexpr double kRenderSeconds = 0.2;
constexpr uint32_t kRenderFrames = 8820;  // kRenderSeconds at 44100 Hz

// Removed again when the fuzzer ends, so runs leave nothing behind in /tmp.
fs::path scratchDir;

const fs::path& workDir() {
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / ("tunepack-fuzz-commands-" + std::to_string(getpid()));
        fs::create_directories(d);
        scratchDir = d;
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(scratchDir, ignored);
        });
        return d;
    }();
    return dir;
}

// The lines events prints, as the player's tick observer sees them while it
// renders sound.
void appendTick(void* context, const SongPlayer& player) {
    *static_cast<std::string*>(context) +=
        std::to_string(player.currentTick) + " " + std::to_string(player.samplePosition) + " ";
}

std::string ticksWhileRendering(const std::vector<uint8_t>& image) {
    std::string ticks;
    auto player = std::make_unique<SongPlayer>();
    player->engine.fixSeeds(0);
    player->open(image.data(), nullptr);
    player->tickObserver = &appendTick;
    player->tickObserverContext = &ticks;
    player->play();
    static float buffer[2 * kRenderFrames];
    player->render(buffer, kRenderFrames);
    return ticks;
}

// The listing's tick and sample pairs, up to the render's length.
std::string listedTicksWithin(const std::string& listing, uint64_t frames) {
    std::string ticks;
    size_t at = 0;
    while (at < listing.size()) {
        const size_t end = listing.find('\n', at);
        const size_t firstSpace = listing.find(' ', at);
        const size_t secondSpace = listing.find(' ', firstSpace + 1);
        if (end == std::string::npos || secondSpace > end) fuzzFault();  // a line without its stream
        if (std::stoull(listing.substr(firstSpace + 1, secondSpace - firstSpace - 1)) > frames) break;
        ticks += listing.substr(at, secondSpace - at) + " ";
        at = end + 1;
    }
    return ticks;
}

void requireFiniteFile(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file || info.frames != kRenderFrames) fuzzFault();
    std::vector<float> samples(2 * size_t(info.frames));
    if (sf_readf_float(file, samples.data(), info.frames) != info.frames) fuzzFault();
    sf_close(file);
    requireFinite(samples.data(), samples.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const std::vector<uint8_t> image = fuzzSongImage(in);
    if (image.empty()) return 0;
    const fs::path& dir = workDir();
    const std::string imagePath = (dir / "song.img").string();
    writeFileAtomically(imagePath, image);

    const std::string listing = listEvents(readImageFile(imagePath));
    const std::string rendered = ticksWhileRendering(image);
    // A render call ends with the tick due at its last frame, if any.
    if (listedTicksWithin(listing, kRenderFrames) != rendered) fuzzFault();

    RenderOptions render;
    render.imagePath = imagePath;
    render.outputPath = (dir / "song.wav").string();
    render.bits = SampleBits::float32;
    render.seconds = kRenderSeconds;
    render.seed = uint32_t(size);
    if (in.boolean()) render.solo.push_back(in.inRange<int>(0, kTrackChannels - 1));
    if (in.boolean()) render.mute.push_back(in.inRange<int>(0, kTrackChannels - 1));
    (void)renderToFile(render);
    requireFiniteFile(render.outputPath);

    const fs::path sources = dir / "sources";
    try {
        unpackImage(imagePath, sources.string(), std::nullopt, true);
    } catch (const ToolError&) {
        return 0;  // an image the three files cannot express
    }
    const std::string packedPath = (dir / "packed.img").string();
    try {
        packSong((sources / "song.toml").string(), packedPath, "");
    } catch (const ToolError& e) {
        // Pack refuses only values out of their range, which the writer's
        // images may hold.
        if (std::string(e.what()).find("is out of range") == std::string::npos) fuzzFault();
        return 0;
    }
    if (readWholeFile(packedPath) != std::string(image.begin(), image.end())) fuzzFault();
    return 0;
}
