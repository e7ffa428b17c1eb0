// song.toml from outside, read from a file beside a small MIDI file and a
// patch file, and packed: the image pack builds must pass the image check.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "player/ImageCheck.h"
#include "tools/Commands.h"
#include "tools/MidiFile.h"
#include "tools/SongPack.h"

namespace {

// Removed again when the fuzzer ends, so runs leave nothing behind in /tmp.
std::filesystem::path scratchDir;

// The lambda runs once per process, on the first call, and leaves the MIDI and patch files in
// place for later inputs; only song.toml is rewritten. The process id in the name keeps parallel
// runs apart.
std::filesystem::path songDir() {
    static const std::filesystem::path dir = [] {
        const std::filesystem::path d =
            std::filesystem::temp_directory_path() / ("tunepack-fuzz-song-" + std::to_string(getpid()));
        std::filesystem::create_directories(d);
        scratchDir = d;
        // std::atexit takes a plain function, so the handler cannot capture d. It reads
        // scratchDir, not dir, because dir finishes construction after this registration and so is
        // destroyed before the handler runs.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratchDir, ignored);
        });
        MidiFile midi;
        midi.division = 96;
        midi.tracks.resize(1);
        auto add = [&](uint32_t tick, uint8_t status, uint8_t a, uint8_t b) {
            MidiEvent e;
            e.tick = tick;
            e.status = status;
            e.data[0] = a;
            e.data[1] = b;
            midi.tracks[0].events.push_back(e);
        };
        // The low four bits of a status are the channel: 0xC0 picks program 1 on channel 0, while
        // 0x9F plays note 64 on channel 15, which gets no program change.
        add(0, 0xC0, 1, 0);
        add(0, 0x90, 60, 100);
        add(96, 0x80, 60, 0);
        add(0, 0x9F, 64, 90);
        add(48, 0x8F, 64, 0);
        const std::vector<uint8_t> bytes = writeMidiFile(midi);
        std::ofstream(d / "song.mid", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                              std::streamsize(bytes.size()));
        std::ofstream(d / "patches.toml") << "[[patch]]\nprogram = 0\n[[patch]]\nprogram = 1\npolyphony = 2\n";
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path path = songDir() / "song.toml";
    {
        // The inner block closes the stream, so the bytes are flushed before readSongSource opens
        // the file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    PackReport report;
    try {
        // A ToolError is an ordinary refusal of the input; an exception of another type escapes
        // and ends the run.
        const SongSource song = readSongSource(path.string(), report);
        const std::vector<uint8_t> image = buildImage(song);
        if (!checkSongImage(image.data(), image.size()).ok) __builtin_trap();
    } catch (const ToolError&) {
    }
    return 0;
}
