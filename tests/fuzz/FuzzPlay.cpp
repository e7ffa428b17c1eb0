// Songs built from the fuzzer's bytes with the image writer, so that nearly
// every input is an image the check accepts: any patch bytes, routes,
// polyphony, global parameters, phoneme texts and a few dozen events of every
// kind on every channel, all played for a few hundred milliseconds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "player/ImageCheck.h"
#include "player/ImageWriter.h"
#include "player/SongPlayer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    ImageWriter w;
    w.ticksPerQuarter = in.ConsumeIntegralInRange<uint32_t>(1, 960);
    // Tempo from very fast (many ticks in the render) to slow.
    w.addTempo(0, in.ConsumeIntegralInRange<uint32_t>(1, 2000000), in.ConsumeIntegral<uint8_t>(),
               in.ConsumeIntegral<uint8_t>());
    const uint32_t lastTick = in.ConsumeIntegralInRange<uint32_t>(0, 400);

    std::vector<PatchBytes> programs(in.ConsumeIntegralInRange<size_t>(0, 4));
    for (PatchBytes& p : programs) {
        for (uint8_t& b : p.voice) b = in.ConsumeIntegral<uint8_t>();
        for (uint8_t& b : p.channel) b = in.ConsumeIntegral<uint8_t>();
        p.polyphony = in.ConsumeIntegral<uint8_t>();
        p.routes.resize(in.ConsumeIntegralInRange<size_t>(0, 6));
        for (ModRouteBytes& r : p.routes) {
            r.source = in.ConsumeIntegral<uint8_t>();
            r.amount = in.ConsumeIntegral<uint8_t>();
            r.destination = in.ConsumeIntegral<uint8_t>();
        }
    }
    w.patchBank = buildPatchBank(programs);
    if (in.ConsumeBool()) {
        w.globalBlock.resize(in.ConsumeIntegralInRange<size_t>(0, 30));
        for (uint8_t& b : w.globalBlock) b = in.ConsumeIntegral<uint8_t>();
    }
    w.texts.resize(in.ConsumeIntegralInRange<size_t>(0, 3));
    for (std::string& t : w.texts) {
        t = in.ConsumeRandomLengthString(120);
        for (char& c : t)
            if (c == '\0') c = ' ';
    }

    bool hasNotes[kTrackChannels] = {};
    const size_t events = in.ConsumeIntegralInRange<size_t>(0, 64);
    for (size_t i = 0; i < events && in.remaining_bytes() > 0; ++i) {
        const int channel = in.ConsumeIntegralInRange<int>(0, kTrackChannels - 1);
        const int kind = in.ConsumeIntegralInRange<int>(0, kArraysPerChannel - 1);
        const uint32_t tick = in.ConsumeIntegralInRange<uint32_t>(0, lastTick);
        w.events[channel][kind].push_back({tick, in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>()});
        hasNotes[channel] = hasNotes[channel] || kind == kNotes;
    }
    // The image stores a channel's other events only beside its notes.
    for (int c = 0; c < kTrackChannels; ++c) {
        bool any = false;
        for (int k = 1; k < kArraysPerChannel; ++k) any = any || !w.events[c][k].empty();
        if (any && !hasNotes[c]) w.events[c][kNotes].push_back({0, 60, 100});
    }

    std::vector<uint8_t> image;
    try {
        image = w.write();
    } catch (const std::invalid_argument&) {
        return 0;
    }
    if (!checkSongImage(image.data(), image.size()).ok) return 0;

    auto player = std::make_unique<SongPlayer>();
    player->engine.fixSeeds(uint32_t(size));
    player->open(image.data(), nullptr);
    player->play();
    static float buffer[2 * 1000];
    static const uint32_t pieces[] = {1000, 1, 127, 129, 441};
    const char* ms = std::getenv("FUZZ_RENDER_MS");
    const uint32_t frames = uint32_t((ms ? std::strtoul(ms, nullptr, 10) : 300) * 441 / 10);
    uint32_t done = 0;
    for (size_t i = 0; done < frames; ++i) {
        const uint32_t n = pieces[i % (sizeof pieces / sizeof pieces[0])];
        player->render(buffer, n);
        done += n;
    }
    player->stop();
    player->close();
    return 0;
}
