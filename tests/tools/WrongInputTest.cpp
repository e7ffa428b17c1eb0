// The usual mistakes on the command line: a file given to a command that does
// not take it, a misspelt command, an unknown option. Each error says what
// the file is and which command takes it, or names the unknown word and
// shows the usage; nothing is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/TestImages.h"
#include "tests/support/ToolRun.h"

namespace {

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

TEST(WrongInput, SaysWhatTheFileIsAndWhichCommandTakesIt) {
    TempDir dir("wrong-input");
    const std::string image = dir.write("song.img", smallSongImage());
    // A format 0 MIDI file with one empty track.
    const std::string midi = dir.write(
        "song.mid", bytesOf(std::string("MThd\0\0\0\6\0\0\0\1\0\x80MTrk\0\0\0\4\0\xFF\x2F\0", 26)));
    // A song.toml under another name.
    const std::string text = dir.write("song.txt", bytesOf("midi = \"song.mid\"\npatches = \"patches.toml\"\n"));
    const std::string binary = dir.write("data.bin", {0x01, 0x00, 0xFE, 0x00, 0x07});
    const std::string out = (dir.path / "out").string();

    struct Case {
        std::string args;
        std::vector<std::string> says;
    };
    const Case cases[] = {
        {"info " + midi, {midi + ": a Standard MIDI File, not a song image", "`tunepack pack`"}},
        {"events " + midi, {"a Standard MIDI File, not a song image"}},
        {"render " + midi + " -o " + out + ".wav", {"a Standard MIDI File, not a song image"}},
        {"unpack " + midi + " -o " + out, {"a Standard MIDI File, not a song image"}},
        {"info " + text, {text + ": a text file, not a song image", "`tunepack pack` builds an image from it"}},
        {"render " + text + " -o " + out + ".wav", {text + ": a text file, not a song image"}},
        {"unpack " + text + " -o " + out, {"a text file, not a song image"}},
        {"pack " + midi + " -o " + out, {midi + ": a Standard MIDI File, not a song.toml", "midi key"}},
        {"pack " + image + " -o " + out, {image + ": a song image, not a song.toml", "`tunepack unpack`"}},
        {"pack " + binary + " -o " + out, {binary + ": not a text file, so not a song.toml"}},
    };
    for (const Case& c : cases) {
        const ToolRun r = runTool(dir, c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        for (const std::string& part : c.says) EXPECT_NE(r.err.find(part), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err.find("ticks per quarter note"), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err.find("utf-8"), std::string::npos) << c.args << "\n" << r.err;
    }
    for (const char* made : {"out", "out.wav"}) EXPECT_FALSE(std::filesystem::exists(dir.path / made)) << made;
}

TEST(WrongInput, UnknownWordsAreNamedAndTheUsageShown) {
    TempDir dir("wrong-words");
    const std::string image = dir.write("song.img", smallSongImage());
    struct Case {
        std::string args, says, usage;
    };
    const Case cases[] = {
        {"rendr " + image, "unknown command \"rendr\"", "Usage: tunepack [OPTIONS] SUBCOMMAND"},
        {"--frob " + image, "unknown option \"--frob\"", "Usage: tunepack [OPTIONS] SUBCOMMAND"},
        {"info --jsn " + image, "--jsn", "Usage: tunepack info"},
        {"", "A subcommand is required", "Usage: tunepack [OPTIONS] SUBCOMMAND"},
    };
    for (const Case& c : cases) {
        const ToolRun r = runTool(dir, c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.usage), std::string::npos) << c.args << "\n" << r.err;
    }
    // The usage is the command's own: info's lists --json.
    EXPECT_NE(runTool(dir, "info --jsn " + image).err.find("--json"), std::string::npos);
}

}  // namespace
