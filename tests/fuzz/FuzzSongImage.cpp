/*
 * Spends the fuzzer's bytes front to back on the fields of an ImageWriter: timing first, then
 * patches, global block and texts, and events last. The order of the draws gives each byte its
 * meaning, so adding, removing or moving one changes the song a saved input stands for. The
 * written image must then pass checkSongImage, so callers can play a non-empty result without
 * checking it again.
 */
#include "tests/fuzz/FuzzSongImage.h"

#include <stdexcept>
#include <string>

#include "player/ImageCheck.h"
#include "player/ImageWriter.h"

namespace {
constexpr uint32_t kMostTempoRecords = 4;
constexpr uint32_t kSlowestTempo = 2000000;  // microseconds per quarter note
constexpr uint32_t kLastTick = 400;
constexpr size_t kMostPrograms = 4;
constexpr size_t kMostRoutes = 6;
constexpr size_t kMostEvents = 64;
}  // namespace

std::vector<uint8_t> fuzzSongImage(FuzzInput& in) {
    ImageWriter w;
    w.ticksPerQuarter = in.inRange<uint32_t>(1, 960);
    const uint32_t lastTick = in.inRange<uint32_t>(0, kLastTick);
    // Tempo from very fast (many ticks in a render) to slow, changing on the way.
    const uint32_t tempoRecords = in.inRange<uint32_t>(1, kMostTempoRecords);
    uint32_t tempoTick = 0;
    for (uint32_t i = 0; i < tempoRecords; ++i) {
        // Starting at the previous tick keeps the records in order and the range valid: with
        // lastTick 100 and tempoTick 40, a byte of 70 gives 40 + 70 % 61 = 49.
        if (i > 0) tempoTick = in.inRange<uint32_t>(tempoTick, lastTick);
        const uint32_t tempo = in.inRange<uint32_t>(1, kSlowestTempo);
        // Drawn in its own statement because C++ leaves the order of function arguments open; two
        // draws inside the call could swap between compilers.
        const uint8_t numerator = in.byte();
        w.addTempo(tempoTick, tempo, numerator, in.byte());
    }
    if (in.boolean()) w.endTick = in.inRange<uint32_t>(0, 2 * kLastTick);

    std::vector<PatchBytes> programs(in.inRange<size_t>(0, kMostPrograms));
    for (PatchBytes& p : programs) {
        for (uint8_t& b : p.voice) b = in.byte();
        for (uint8_t& b : p.channel) b = in.byte();
        p.polyphony = in.byte();
        p.routes.resize(in.inRange<size_t>(0, kMostRoutes));
        for (ModRouteBytes& r : p.routes) {
            r.source = in.byte();
            r.amount = in.byte();
            r.destination = in.byte();
        }
    }
    w.patchBank = buildPatchBank(programs);
    if (in.boolean()) {
        w.globalBlock.resize(in.inRange<size_t>(0, 30));
        for (uint8_t& b : w.globalBlock) b = in.byte();
    }
    w.texts.resize(in.inRange<size_t>(0, 3));
    for (std::string& t : w.texts) {
        t = in.text(120);
        for (char& c : t)
            if (c == '\0') c = ' ';
    }

    bool hasNotes[kTrackChannels] = {};
    const size_t events = in.inRange<size_t>(0, kMostEvents);
    // Without the remaining() test, an exhausted input would fill up the count with identical zero
    // events on channel 0.
    for (size_t i = 0; i < events && in.remaining() > 0; ++i) {
        const int channel = in.inRange<int>(0, kTrackChannels - 1);
        const int kind = in.inRange<int>(0, kArraysPerChannel - 1);
        const uint32_t tick = in.inRange<uint32_t>(0, lastTick);
        const uint8_t value = in.byte();
        w.events[channel][kind].push_back({tick, value, in.byte()});
        hasNotes[channel] = hasNotes[channel] || kind == kNotes;
    }
    // The image stores a channel's other events only beside its notes.
    for (int c = 0; c < kTrackChannels; ++c) {
        bool any = false;
        // Counting from 1 skips the notes; a channel with only a bend, say, gets note 60 at tick 0
        // with velocity 100.
        for (int k = 1; k < kArraysPerChannel; ++k) any = any || !w.events[c][k].empty();
        if (any && !hasNotes[c]) w.events[c][kNotes].push_back({0, 60, 100});
    }

    std::vector<uint8_t> image;
    try {
        image = w.write();
    } catch (const std::invalid_argument&) {
        return {};
    }
    if (!checkSongImage(image.data(), image.size()).ok) return {};
    return image;
}
