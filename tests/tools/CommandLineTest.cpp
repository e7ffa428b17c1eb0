// What every tunepack command shares: --version, -q and -v, and a song's
// sources in place of its image.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tools/InputFile.h"

namespace {

namespace fs = std::filesystem;

// Holds the result of one finished run. The status is the tool's exit code, or -1 if the shell
// didn't exit normally.
struct ToolRun {
    int status;
    std::string out, err;
};

// Runs the tool through the shell and waits for it. Each run overwrites the same two capture files
// in dir, so their text is read into the result before returning. The arguments aren't quoted, so
// paths in them must hold no spaces or shell characters.
ToolRun runTool(const TempDir& dir, const std::string& args) {
    const fs::path out = dir.path / "stdout", err = dir.path / "stderr";
    const std::string command = std::string(TUNEPACK_TOOL) + " " + args + " >" + out.string() + " 2>" + err.string();
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, not an exit code, so it has to be decoded with the W...
    // macros.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readWholeFile(out.string()), readWholeFile(err.string())};
}

// Copies by the string's length, so NUL bytes survive. The MIDI file below relies on this: its 40
// bytes are a 14-byte header, an 8-byte track header and 18 bytes of events, many of them zero.
std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

const std::string kLumoSong = std::string(TUNEPACK_SOURCE_DIR) + "/songs/lumo/song.toml";

TEST(CommandLine, VersionQuietAndVerbose) {
    TempDir dir("command-line");
    ToolRun r = runTool(dir, "--version");
    EXPECT_EQ(r.status, 0);
    // regex_match must cover the whole output, so extra text or a missing newline fails.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("tunepack [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;

    const std::string image = (dir.path / "lumo.img").string();
    ASSERT_EQ(runTool(dir, "pack " + kLumoSong + " -o " + image).status, 0);
    const std::string render = "render " + image + " --seconds 0.2 -o " + (dir.path / "a.wav").string();
    r = runTool(dir, render);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("rendered in"), std::string::npos) << r.out;
    // Quiet before or after the command's arguments: nothing but the file.
    for (const std::string& args : {"-q " + render, render + " --quiet"}) {
        r = runTool(dir, args);
        EXPECT_EQ(r.status, 0) << args << ": " << r.err;
        // Joining the two streams checks in one step that both are empty.
        EXPECT_EQ(r.out + r.err, "") << args;
    }
    r = runTool(dir, render + " -v");
    EXPECT_EQ(r.status, 0) << r.err;
    // The details belong on standard error, apart from the "rendered in" line, which goes to
    // standard output.
    EXPECT_NE(r.err.find("a.wav: WAV, 16-bit, 44100 Hz"), std::string::npos) << r.err;
    // Quiet and verbose contradict each other, which counts as a usage error: status 2, not the 1
    // of a failed run.
    EXPECT_EQ(runTool(dir, "-q -v " + render).status, 2);
}

TEST(CommandLine, RenderAndInfoTakeASongsSources) {
    TempDir dir("command-line");
    const std::string image = (dir.path / "lumo.img").string();
    ASSERT_EQ(runTool(dir, "pack " + kLumoSong + " -o " + image).status, 0);
    const std::string fromImage = (dir.path / "image.wav").string(), fromSong = (dir.path / "song.wav").string();
    // Both renders use the same seed and length, so the two WAV files can be compared byte for
    // byte.
    ASSERT_EQ(runTool(dir, "render " + image + " --seconds 2 --seed 5 -o " + fromImage).status, 0);
    const ToolRun r = runTool(dir, "render " + kLumoSong + " --seconds 2 --seed 5 -o " + fromSong);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readWholeFile(fromSong), readWholeFile(fromImage));
    // The packer's warnings still reach the musician: a track's name is skipped.
    const std::string named = dir.write(
        "named.mid", bytesOf(std::string("MThd\0\0\0\6\0\0\0\1\0\x80MTrk\0\0\0\x12"
                                         "\0\xFF\x03\2ab\0\x90\x3C\x40\x40\x80\x3C\0\0\xFF\x2F\0",
                                         40)));
    // named.mid is given without a directory and is found beside named.toml, as the tool isn't
    // started in that directory. The patches are borrowed from Lumo by path.
    const std::string namedSong = dir.write(
        "named.toml", bytesOf("midi = \"named.mid\"\npatches = \"" +
                              (fs::path(kLumoSong).parent_path() / "patches.toml").string() + "\"\n"));
    const ToolRun warned = runTool(dir, "render " + namedSong + " --seconds 0.1 -o " + (dir.path / "named.wav").string());
    EXPECT_EQ(warned.status, 0) << warned.err;
    // The warning names the song file the user gave, and the status stays 0: skipping a track name
    // isn't a failure.
    EXPECT_NE(warned.err.find("named.toml: warning: skipped"), std::string::npos) << warned.err;
    EXPECT_EQ(runTool(dir, "info " + kLumoSong).out, runTool(dir, "info " + image).out);
    EXPECT_EQ(runTool(dir, "info --json " + kLumoSong).out, runTool(dir, "info --json " + image).out);

    // Valid TOML, but midi is a number and not a file name, so the failure comes from the song's
    // content and not from its syntax.
    const std::string broken = dir.write("broken.toml", {'m', 'i', 'd', 'i', ' ', '=', ' ', '3', '\n'});
    const ToolRun bad = runTool(dir, "info " + broken);
    EXPECT_EQ(bad.status, 1);
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the tool's name and the file.
    EXPECT_EQ(bad.err.rfind("tunepack: " + broken, 0), 0u) << bad.err;
    EXPECT_EQ(bad.out, "");
}

}  // namespace
