// Fixture images shared by the tests.
#include "tests/support/TestImages.h"

ImageWriter smallSongWriter() {
    ImageWriter w;
    w.ticksPerQuarter = 128;
    w.addTempo(0, 371519);
    w.addTempo(256, 500000, 3, 4, 8);

    w.addProgram(0, 0, 1);
    w.addController(0, 0, 7, 100);
    // A note is two entries, the second with velocity 0 as its release. At tick 64 note 60 ends as
    // note 64 begins.
    w.addNote(0, 0, 60, 100);
    w.addNote(0, 64, 60, 0);
    w.addNote(0, 64, 64, 90);
    w.addNote(0, 320, 64, 0);

    w.addProgram(3, 0, 0);
    w.addBend(3, 32, 0, 64);
    w.addController(3, 32, 3, 16);
    w.addNote(3, 32, 48, 127);
    w.addNote(3, 300, 48, 0);

    w.addNote(15, 10, 57, 80);
    w.addNote(15, 200, 57, 0);

    PatchBytes plain;
    plain.voice[2] = 1;     // oscillator 1: triangle/saw
    plain.voice[7] = 100;   // its level
    plain.voice[34] = 100;  // envelope 1 sustain
    plain.voice[36] = 60;   // release
    plain.channel[0] = 100;
    plain.polyphony = 4;
    plain.routes = {{0, 127, 37}, {7, 100, 59}};
    // One more route than plain, so the bank's two patches differ in length.
    PatchBytes mono = plain;
    mono.polyphony = 1;
    mono.routes.push_back({8, 90, 83});
    // The order sets the program numbers: plain is 0, chosen by channel 3, and mono is 1, chosen
    // by channel 0.
    w.patchBank = buildPatchBank({plain, mono});
    w.texts = {"!hEH_lOW ", "!wER_ld "};
    return w;
}

std::vector<uint8_t> smallSongImage(ImageLayout* layout) { return smallSongWriter().write(layout); }
