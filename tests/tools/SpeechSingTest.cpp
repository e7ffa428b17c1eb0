// speech-sing --timing: the shortest note and rest it prints are the reader's
// own, counted in control frames of 128 samples at 44100 Hz. --notes: the
// listed notes last their own lengths, the others --note.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string run(const std::string& args) {
    const std::string cmd = std::string(SPEECH_SING_TOOL) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

std::string timing(const std::string& args) { return run("--timing " + args); }

TEST(SpeechSingTiming, CountsTheReadersControlFrames) {
    // "dh" 4 + 1 + 4 steps and "ax" 4, 3 control frames each, then the frame
    // that finds the "_": 40 frames, 116 ms. The space's 5 steps and the frame
    // that finds the "!": 16 frames, 46 ms. "ow" runs 8 + 6 steps into a "!"
    // with no "_" before it: 43 frames, and no rest is needed.
    const std::string out = timing("'!DHAX_ !OW!'");
    EXPECT_NE(out.find("\"!DHAX_ \"      note  116 ms  rest   46 ms\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\"!OW\"          note  125 ms  (the next note may follow at once)\n"), std::string::npos) << out;

    // At speed 6 every step lasts twice as long; the extra frame does not.
    const std::string slow = timing("'!DHAX_ !' --speed 6");
    EXPECT_NE(slow.find("note  229 ms  rest   90 ms"), std::string::npos) << slow;
}

TEST(SpeechSingTiming, RefusesATextWithoutNotes) {
    EXPECT_NE(timing("'DHAX'").find("no \"!\""), std::string::npos);
}

TEST(SpeechSingNotes, ListedNotesLastTheirOwnLength) {
    const std::string wav = testing::TempDir() + "speech-sing-notes.wav";
    const std::string sing = wav + " '!DHAX_ !DHAX_ ' --note 150 --gap 100";
    // Both notes outlast the reader's 116 ms, so each holds its vowel to the
    // note-off: 100 ms more on either note is 100 ms more sound.
    for (const char* notes : {"", " --notes 150", " --notes 150,150"})
        EXPECT_NE(run(sing + notes).find(": 1.09 s"), std::string::npos) << notes;
    for (const char* notes : {" --notes 250", " --notes 150,250"})
        EXPECT_NE(run(sing + notes).find(": 1.19 s"), std::string::npos) << notes;
    EXPECT_NE(run(sing + " --notes 150,x").find("bad value '150,x' for --notes"), std::string::npos);
    EXPECT_NE(run(sing + " --notes 150,").find("bad value"), std::string::npos);
    std::remove(wav.c_str());
}

}  // namespace
