// Build-time helper: writes a short song image of our own, a few seconds of
// a sine melody on channel 0 with reverb, for the end-to-end checks. It has
// no noise oscillator and no sample-and-hold LFO, so that its render does not
// depend on the random seeds.
//
//   fixture-song OUT.img
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "player/ImageWriter.h"
#include "tools/AtomicFile.h"

namespace {

// One program: a sine voice with a quick attack and a gentle release, panned
// centre, a little reverb, no filters, shaper, chorus or compressor.
PatchBytes sinePatch() {
    PatchBytes p;
    std::array<uint8_t, kVoiceParamCount>& v = p.voice;
    v[0] = 64;   // pan
    v[1] = 64;   // transpose
    v[2] = 3;    // oscillator 1: sine
    v[4] = 64;   // its transpose
    v[5] = 64;   // its detune
    v[6] = 64;   // its colour
    v[7] = 96;   // its level
    v[27] = 64;  // filter balance
    v[29] = 32;  // shaper drive 1
    v[32] = 40;  // attack
    v[33] = 40;  // decay
    v[34] = 100; // sustain
    v[35] = 64;  // sustain held
    v[36] = 90;  // release
    v[37] = 110; // envelope gain
    v[58] = 1;   // oscillators restart with each note
    std::array<uint8_t, kChannelParamCount>& ch = p.channel;
    ch[0] = 110;  // level
    ch[1] = 40;   // reverb send
    ch[6] = 32;   // shaper drive 1
    ch[9] = 64;   // chorus off
    ch[10] = 64;
    ch[15] = 64;
    ch[24] = 64;  // compressor output gain 1 (the compressor is off)
    p.polyphony = 4;
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fixture-song OUT.img\n");
        return 1;
    }
    ImageWriter w;  // 128 ticks per quarter note
    w.addTempo(0, 500000);  // 120 quarter notes per minute
    // Eighth notes up and down a C major arpeggio, then a held chord tone.
    const uint8_t melody[] = {60, 64, 67, 72, 76, 72, 67, 64, 62, 65, 69, 74, 72};
    const uint32_t eighth = w.ticksPerQuarter / 2;
    uint32_t tick = 0;
    for (size_t i = 0; i < sizeof melody; ++i) {
        const bool last = i + 1 == sizeof melody;
        w.addNote(0, tick, melody[i], uint8_t(last ? 90 : 100));
        w.addNote(0, tick + (last ? 4 * eighth : eighth - 8), melody[i], 0);
        tick += eighth;
    }
    w.addProgram(0, 0, 0);
    w.globalBlock = {42, 112, 32, 63, 100, 80, 62, 66, 0, 0, 64, 0, 121, 0, 0, 1, 2, 90, 32, 20, 64, 64};
    w.patchBank = buildPatchBank({sinePatch()});
    const std::vector<uint8_t> img = w.write();

    try {
        writeFileAtomically(argv[1], img);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "fixture-song: %s\n", e.what());
        return 1;
    }
    return 0;
}
