// Songs built from the fuzzer's bytes (FuzzSongImage), played for a few
// hundred milliseconds in pieces of uneven length, with some channels solo
// or muted and an all-sound-off now and then: every sample must be a number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "player/SongPlayer.h"
#include "tests/fuzz/FuzzSongImage.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {
constexpr uint8_t kController = 0xB0;
constexpr uint8_t kAllSoundOff = 120;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const std::vector<uint8_t> image = fuzzSongImage(in);
    if (image.empty()) return 0;
    const uint32_t heard = in.boolean() ? in.any<uint16_t>() : kAllChannels;
    const char* ms = std::getenv("FUZZ_RENDER_MS");
    const uint32_t frames = uint32_t((ms ? std::strtoul(ms, nullptr, 10) : 300) * 441 / 10);
    const uint32_t soundOffAt = in.inRange<uint32_t>(0, 2 * frames);  // past the end: none
    const uint8_t soundOffChannel = in.inRange<uint8_t>(0, kTrackChannels - 1);

    auto player = std::make_unique<SongPlayer>();
    player->engine.fixSeeds(uint32_t(size));
    player->open(image.data(), nullptr);
    player->engine.setHeardChannels(heard);
    player->play();
    static float buffer[2 * 1000];
    static const uint32_t pieces[] = {1000, 1, 127, 129, 441};
    uint32_t done = 0;
    for (size_t i = 0; done < frames; ++i) {
        const uint32_t n = pieces[i % (sizeof pieces / sizeof pieces[0])];
        if (soundOffAt >= done && soundOffAt < done + n)
            (void)player->engine.queueMessage(soundOffAt - done, uint8_t(kController | soundOffChannel), kAllSoundOff, 0);
        player->render(buffer, n);
        requireFinite(buffer, 2 * size_t(n));
        done += n;
    }
    player->stop();
    player->close();
    return 0;
}
