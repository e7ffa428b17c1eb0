// Standard MIDI Files from outside: the reader, then what pack does with the
// events. Whatever pack builds must pass the image check that every loader
// applies, and what the reader read must write and read back.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "player/ImageCheck.h"
#include "tools/Commands.h"
#include "tools/MidiFile.h"
#include "tools/MidiImport.h"
#include "tools/SongPack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    MidiFile midi;
    try {
        midi = parseMidiFile(bytes, "fuzz.mid");
    } catch (const ToolError&) {
        return 0;
    }
    try {
        (void)parseMidiFile(writeMidiFile(midi), "rewritten.mid");
    } catch (const ToolError&) {
        __builtin_trap();  // the writer wrote what its own reader refuses
    }
    SongSource song;
    song.patches.assign(128, defaultPatch());
    for (size_t i = 0; i < song.patches.size(); ++i) song.patches[i].program = int(i);
    PackReport report;
    try {
        songFromMidi(midi, MidiMapping(), song, report);
        const std::vector<uint8_t> image = buildImage(song);
        if (!checkSongImage(image.data(), image.size()).ok) __builtin_trap();  // pack wrote a refused image
        (void)midiFromSong(song);
        (void)songEventMs(song);
    } catch (const ToolError&) {
    }
    return 0;
}
