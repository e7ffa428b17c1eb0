// Writes the small valid inputs the fuzzers start from: the test fixture
// image, a MIDI file of it, and its patch file, into the directories given.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/TestImages.h"
#include "tools/MidiFile.h"
#include "tools/PatchFile.h"
#include "tools/SongPack.h"

namespace {

void save(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                std::streamsize(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: make-seeds IMAGE_DIR MIDI_DIR TOML_DIR\n");
        return 2;
    }
    const std::string images = argv[1], midis = argv[2], tomls = argv[3];
    const std::vector<uint8_t> image = smallSongImage();
    save(images + "/small.img", image);

    // An image laid out as pack writes it, so that unpacking gets past its
    // first refusal, and the three files it unpacks to.
    SongSource song;
    song.tempo.push_back({0, 400000, 3, 4, 8});
    song.tempo.push_back({192, 600000, 4, 4, 8});
    song.events[0][kNotes] = {{0, 60, 100}, {96, 60, 0}, {96, 64, 90}, {200, 64, 0}};
    song.events[0][kPrograms] = {{0, 1, 0}};
    song.events[0][kBends] = {{10, 0, 80}};
    song.events[0][kController1 + 6] = {{0, 100, 0}};
    song.events[15][kNotes] = {{0, 50, 100}, {120, 50, 0}};
    song.patches.assign(2, defaultPatch());
    song.patches[1].program = 1;
    song.patches[1].routes.push_back({1, 100, 37});
    song.texts = {"!hEH_lOW ", "!wER_ld "};
    save(images + "/packed.img", buildImage(song));
    save(midis + "/small.mid", writeMidiFile(midiFromSong(song)));
    std::ofstream(tomls + "/patches.toml") << writePatchText(song.patches);
    std::ofstream(tomls + "/globals.toml") << writeGlobalsText(song.globals);
    return 0;
}
