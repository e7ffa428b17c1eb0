// Build-time helper: writes a short song image of our own, a few seconds of
// a sine melody on channel 0 with reverb, for the player to carry until the
// real song is packed, and for the end-to-end checks. It has no noise
// oscillator and no sample-and-hold LFO, so that its render does not depend
// on the random seeds.
//
//   fixture-song OUT.img
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kTicksPerQuarter = 128;
constexpr uint32_t kTempo = 500000;  // microseconds per quarter note: 120 per minute
constexpr int kChannels = 16;
constexpr int kControllers = 7;

struct Note {
    uint32_t tick;
    uint8_t key;
    uint8_t velocity;  // 0 releases the key
};

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// An event array in byte planes: three planes of 24-bit time deltas, then one
// plane per value, each value delta-coded modulo 256.
void putArray(std::vector<uint8_t>& out, const std::vector<uint32_t>& ticks,
              const std::vector<std::vector<uint8_t>>& values) {
    const size_t n = ticks.size();
    for (int plane = 0; plane < 3; ++plane) {
        uint32_t previous = 0;
        for (size_t i = 0; i < n; ++i) {
            out.push_back(uint8_t((ticks[i] - previous) >> (8 * plane)));
            previous = ticks[i];
        }
    }
    for (const std::vector<uint8_t>& plane : values) {
        uint8_t previous = 0;
        for (size_t i = 0; i < n; ++i) {
            out.push_back(uint8_t(plane[i] - previous));
            previous = plane[i];
        }
    }
}

// One program: a sine voice with a quick attack and a gentle release, panned
// centre, a little reverb, no filters, shaper, chorus or compressor.
std::vector<uint8_t> patch() {
    std::vector<uint8_t> p(86, 0);
    p[0] = 64;   // pan
    p[1] = 64;   // transpose
    p[2] = 3;    // oscillator 1: sine
    p[4] = 64;   // its transpose
    p[5] = 64;   // its detune
    p[6] = 64;   // its colour
    p[7] = 96;   // its level
    p[27] = 64;  // filter balance
    p[29] = 32;  // shaper drive 1
    p[32] = 40;  // attack
    p[33] = 40;  // decay
    p[34] = 100; // sustain
    p[35] = 64;  // sustain held
    p[36] = 90;  // release
    p[37] = 110; // envelope gain
    p[58] = 1;   // oscillators restart with each note
    uint8_t* ch = p.data() + 59;
    ch[0] = 110;  // level
    ch[1] = 40;   // reverb send
    ch[6] = 32;   // shaper drive 1
    ch[9] = 64;   // chorus off
    ch[10] = 64;
    ch[15] = 64;
    ch[24] = 64;  // compressor output gain 1 (the compressor is off)
    p[84] = 4;    // polyphony
    p[85] = 0;    // no modulation routes
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fixture-song OUT.img\n");
        return 1;
    }
    // Eighth notes up and down a C major arpeggio, then a held chord tone.
    const uint8_t melody[] = {60, 64, 67, 72, 76, 72, 67, 64, 62, 65, 69, 74, 72};
    std::vector<Note> notes;
    const uint32_t eighth = kTicksPerQuarter / 2;
    uint32_t tick = 0;
    for (size_t i = 0; i < sizeof melody; ++i) {
        const bool last = i + 1 == sizeof melody;
        notes.push_back({tick, melody[i], uint8_t(last ? 90 : 100)});
        notes.push_back({tick + (last ? 4 * eighth : eighth - 8), melody[i], 0});
        tick += eighth;
    }
    const uint32_t endTick = notes.back().tick;

    std::vector<uint8_t> img;
    put32(img, kTicksPerQuarter);
    put32(img, endTick);
    put32(img, 1);  // one tempo record at tick 0
    img.insert(img.end(), {0, 0, 0});
    put32(img, kTempo);
    img.insert(img.end(), {4, 4, 8});

    for (int c = 0; c < kChannels; ++c) {
        if (c != 0) {
            put32(img, 0);
            continue;
        }
        std::vector<uint32_t> ticks;
        std::vector<std::vector<uint8_t>> values(2);
        for (const Note& n : notes) {
            ticks.push_back(n.tick);
            values[0].push_back(n.key);
            values[1].push_back(n.velocity);
        }
        put32(img, uint32_t(notes.size()));
        putArray(img, ticks, values);
        put32(img, 1);  // program 0 at tick 0
        putArray(img, {0}, {{0}});
        put32(img, 0);  // no pitch bends
        for (int k = 0; k < kControllers; ++k) put32(img, 0);
    }

    const uint8_t global[22] = {42, 112, 32, 63, 100, 80, 62, 66, 0, 0, 64, 0, 121, 0, 0, 1, 2, 90, 32, 20, 64, 64};
    put32(img, sizeof global);
    img.insert(img.end(), global, global + sizeof global);

    const std::vector<uint8_t> program = patch();
    put32(img, uint32_t(4 + program.size()));
    put32(img, 4);  // program 0's patch follows the one-entry offset table
    img.insert(img.end(), program.begin(), program.end());

    put32(img, 0);  // no texts

    const std::string out = argv[1], tmp = out + ".tmp";
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
    file.close();
    if (!file || std::rename(tmp.c_str(), out.c_str()) != 0) {
        std::fprintf(stderr, "fixture-song: %s: cannot write: %s\n", out.c_str(), std::strerror(errno));
        std::remove(tmp.c_str());
        return 1;
    }
    return 0;
}
