// Song images from outside: the check, then everything a checked image goes
// through: the player's parse, sequencer, interpreter, patches, voices,
// effects and speech for a few hundred milliseconds (every sample must be a
// number, whatever the patch bytes), the info listing and unpacking.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "player/ImageCheck.h"
#include "player/SongPlayer.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tools/Commands.h"
#include "tools/InfoCommand.h"
#include "tools/SongPack.h"

namespace {

uint32_t renderFrames() {
    static const uint32_t frames = [] {
        const char* ms = std::getenv("FUZZ_RENDER_MS");
        return uint32_t((ms ? std::strtoul(ms, nullptr, 10) : 300) * 441 / 10);
    }();
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exactly sized copy, so that any read past the image's end is caught.
    const std::vector<uint8_t> bytes(data, data + size);
    const ImageCheck check = checkSongImage(bytes.data(), bytes.size());
    if (!check.ok) {
        (void)check.message();
        return 0;
    }

    auto player = std::make_unique<SongPlayer>();
    player->engine.fixSeeds(uint32_t(size));
    player->open(bytes.data(), nullptr);
    player->play();
    // Pieces of uneven length, so that ticks and control frames fall at every
    // place inside a request.
    static float buffer[2 * 1500];
    static const uint32_t pieces[] = {1, 127, 128, 129, 1000, 1500, 64, 441};
    uint32_t done = 0;
    for (size_t i = 0; done < renderFrames(); ++i) {
        const uint32_t n = pieces[i % (sizeof pieces / sizeof pieces[0])];
        player->render(buffer, n);
        requireFinite(buffer, 2 * size_t(n));
        done += n;
    }
    player->stop();
    player->close();

    ImageFile file;
    file.path = "fuzz.img";
    file.bytes = bytes;
    file.globalBlockSize = check.globalBlockSize;
    file.patchBankSize = check.patchBankSize;
    file.textBlockSize = check.textBlockSize;
    (void)describeImage(file, false);
    (void)describeImage(file, true);
    try {
        (void)songFromImage(bytes, "fuzz.img");
    } catch (const ToolError&) {
    }
    return 0;
}
