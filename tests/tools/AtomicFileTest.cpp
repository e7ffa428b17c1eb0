// Outputs: what is replaced, what is written in place, what is refused, and
// that pack, unpack and render leave nothing half-written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/TempDir.h"
#include "tests/support/TestImages.h"
#include "tests/support/ToolRun.h"
#include "tools/AtomicFile.h"
#include "tools/Commands.h"
#include "tools/InputFile.h"
#include "tools/RenderCommand.h"

namespace {

namespace fs = std::filesystem;

// Returns the message of the ToolError that OutputFile's constructor throws, or an empty string
// when the path is accepted. An exception of another type isn't caught here and fails the calling
// test.
std::string refusal(const std::string& path, OutputStream stream) {
    try {
        OutputFile out(path, stream);
    } catch (const ToolError& e) {
        return e.what();
    }
    return "";
}

// Uses lstat, not stat, so a symbolic link reports its own type and not that of the file it points
// to. If the call fails, the zeroed struct gives mode 0, which matches no S_IS... type check.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
}

TEST(OutputFile, ALinkIsFollowedAndAReplacedFileKeepsItsMode) {
    TempDir dir("output");
    const std::string target = dir.write("real.img", {1, 2, 3});
    ::chmod(target.c_str(), 0640);
    // The link's target is relative, so it resolves against the link's own directory and not the
    // directory the test runs in.
    fs::create_symlink("real.img", dir.path / "link.img");
    writeFileAtomically((dir.path / "link.img").string(), std::string("new"));
    // A rename onto the path as given would turn link.img into a regular file and leave real.img
    // alone. This check and the next one together rule that out.
    EXPECT_TRUE(S_ISLNK(modeOf(dir.path / "link.img")));
    EXPECT_EQ(readWholeFile(target), "new");
    // The 07777 mask drops the file type bits and keeps the permissions with setuid, setgid and
    // sticky, so 0640 must survive exactly, whatever the umask is.
    EXPECT_EQ(modeOf(target) & 07777, 0640u);
    // A dangling link makes the file it points to.
    fs::create_symlink("made.img", dir.path / "dangling.img");
    // made.img doesn't exist yet, so the link has to be resolved without relying on its target
    // being there.
    writeFileAtomically((dir.path / "dangling.img").string(), std::string("made"));
    EXPECT_EQ(readWholeFile((dir.path / "made.img").string()), "made");
    EXPECT_TRUE(S_ISLNK(modeOf(dir.path / "dangling.img")));
}

TEST(OutputFile, RefusesWhatIsNotOursToReplace) {
    TempDir dir("output");
    const std::string readOnly = dir.write("ro.img", {7});
    ::chmod(readOnly.c_str(), 0444);
    fs::create_symlink("ro.img", dir.path / "to-ro.img");
    fs::create_directories(dir.path / "sub");
    const std::string fifo = (dir.path / "fifo").string();
    // ASSERT, because without the FIFO the last case would be testing a missing path instead.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        OutputStream stream;
        std::string expected;
    };
    // Each message names the path as the caller gave it: the case through to-ro.img reports the
    // link, not ro.img. The last two cases pass OutputStream::Refused because it is that argument,
    // not the path alone, that rules out devices and FIFOs.
    const Case cases[] = {
        {readOnly, OutputStream::Allowed, readOnly + " exists and is read-only"},
        {(dir.path / "to-ro.img").string(), OutputStream::Allowed,
         (dir.path / "to-ro.img").string() + " exists and is read-only"},
        {(dir.path / "sub").string(), OutputStream::Allowed, (dir.path / "sub").string() + " is a directory"},
        {(dir.path / "none" / "x.img").string(), OutputStream::Allowed,
         (dir.path / "none" / "x.img").string() + ": cannot write: there is no directory " +
             (dir.path / "none").string()},
        {"/dev/null", OutputStream::Refused, "/dev/null is not a regular file; this output can only be written to one"},
        {fifo, OutputStream::Refused, fifo + " is not a regular file; this output can only be written to one"},
    };
    // No expected text is empty, so a path that is wrongly accepted, for which refusal() returns
    // an empty string, fails here too.
    for (const Case& c : cases) EXPECT_EQ(refusal(c.path, c.stream), c.expected);
    EXPECT_EQ(readWholeFile(readOnly), std::string(1, '\7'));
    // Nothing was left beside them.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path)) ++entries;
    // The four are ro.img, to-ro.img, sub and fifo. A temporary file, or a directory "none" made
    // on the way, would raise the count.
    EXPECT_EQ(entries, 4u);
}

TEST(OutputFile, DevicesAndFifosAreWrittenInPlace) {
    TempDir dir("output");
    writeFileAtomically("/dev/null", std::string("gone"));
    EXPECT_TRUE(S_ISCHR(modeOf("/dev/null")));
    const std::string fifo = (dir.path / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader must be open before the write, as opening a FIFO for writing normally waits for
    // one. O_NONBLOCK lets this open return at once with no writer there; without it the single
    // thread would wait here for good.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    writeFileAtomically(fifo, std::string("through"));
    char got[16] = {};
    // "through" is 7 bytes, which the pipe buffers, so the write can finish before this read
    // starts. The array is zeroed and larger than that, so the text stays terminated for the
    // comparison below.
    EXPECT_EQ(::read(reader, got, sizeof got), 7);
    ::close(reader);
    EXPECT_EQ(std::string(got), "through");
    EXPECT_TRUE(S_ISFIFO(modeOf(fifo)));
}

// Lumo packed once for the tool runs below.
struct ToolOutputs : ::testing::Test {
    // Must stay the first member: members are initialized in declaration order, and image calls
    // dir.write(). GoogleTest builds a new fixture for each test, so no test sees another's files.
    TempDir dir{"outputs"};
    std::string song = std::string(TUNEPACK_SOURCE_DIR) + "/songs/lumo/song.toml";
    // Comes from smallSongImage() and not from a pack run, so the unpack and render tests don't
    // depend on the pack command.
    std::string image = dir.write("song.img", smallSongImage());
    std::string at(const std::string& name) const { return (dir.path / name).string(); }
};

TEST_F(ToolOutputs, PackChecksEveryOutputBeforeWritingOne) {
    // The image path is fine and only the length file's directory is missing. If outputs were
    // opened and written one by one, new.img would be there before the second path was refused.
    ToolRun r = runTool(dir, "pack " + song + " -o " + at("new.img") + " --length-out " + at("none/len.txt"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(at("none/len.txt") + ": cannot write"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(at("new.img")));
    r = runTool(dir, "pack " + song + " -o /dev/null --length-out " + at("len.txt"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(S_ISCHR(modeOf("/dev/null")));
    // std::stoi throws on text that doesn't start with a number, so an empty or garbled length
    // file fails the test as well.
    EXPECT_GT(std::stoi(readWholeFile(at("len.txt"))), 0);
}

TEST_F(ToolOutputs, UnpackReplacesTheSetWholeOrNotAtAll) {
    const std::string out = at("u");
    ASSERT_EQ(runTool(dir, "unpack " + image + " -o " + out).status, 0);
    // Kept to compare with the forced run at the end, which has to bring back exactly these bytes.
    const std::string patches = readWholeFile(out + "/patches.toml");
    // The marker shows whether the refused run below touched the file.
    writeFileAtomically(out + "/song.toml", std::string("# mine\n"));

    ToolRun r = runTool(dir, "unpack " + image + " -o " + out);
    EXPECT_EQ(r.status, 1);
    // One message lists all three files that are in the way, so the user needn't run the command
    // again to find the next.
    EXPECT_NE(r.err.find(out + "/song.mid, " + out + "/patches.toml, " + out + "/song.toml: already there; give --force"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(readWholeFile(out + "/song.toml"), "# mine\n");

    // One of the three cannot be written: the others stay as they were.
    ::chmod((out + "/song.toml").c_str(), 0444);
    // A second marker, in a file that can be written. A run that replaced each file as it reached
    // it could overwrite this one before failing on the read-only song.toml.
    writeFileAtomically(out + "/patches.toml", std::string("# old\n"));
    r = runTool(dir, "unpack " + image + " -o " + out + " --force");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(out + "/song.toml exists and is read-only"), std::string::npos) << r.err;
    EXPECT_EQ(readWholeFile(out + "/patches.toml"), "# old\n");

    ::chmod((out + "/song.toml").c_str(), 0644);
    EXPECT_EQ(runTool(dir, "unpack " + image + " -o " + out + " --force").status, 0);
    EXPECT_EQ(readWholeFile(out + "/patches.toml"), patches);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) ++entries;
    // Just song.mid, patches.toml and song.toml: neither the refused runs nor the forced one left
    // a temporary file behind.
    EXPECT_EQ(entries, 3u);
}

TEST_F(ToolOutputs, RenderFollowsLinksAndStreamsIntoDevicesAndFifos) {
    ToolRun r = runTool(dir, "render " + image + " --seconds 0.1 -o " + at("real.wav"));
    ASSERT_EQ(r.status, 0) << r.err;
    fs::create_symlink("real.wav", dir.path / "link.wav");
    // Read before the second render, which is twice as long. The larger size afterwards proves
    // that the new audio reached real.wav through the link.
    const std::string before = readWholeFile(at("real.wav"));
    EXPECT_EQ(runTool(dir, "render " + image + " --seconds 0.2 -o " + at("link.wav")).status, 0);
    EXPECT_TRUE(S_ISLNK(modeOf(dir.path / "link.wav")));
    EXPECT_GT(readWholeFile(at("real.wav")).size(), before.size());

    // A raw stream goes into a device or FIFO as it would to standard output
    // (0.1 s of it fits the pipe); a FLAC file needs a file it can seek in.
    EXPECT_EQ(runTool(dir, "render " + image + " --seconds 0.1 --format raw -o /dev/null").status, 0);
    EXPECT_TRUE(S_ISCHR(modeOf("/dev/null")));
    const std::string streamed = runTool(dir, "render " + image + " --seconds 0.1 --format raw -o -").out;
    // 0.1 s at 44100 Hz is 4410 frames, and at 4 bytes each that makes 17640 bytes.
    ASSERT_EQ(streamed.size(), 4410u * 4);
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    // Opened before the tool starts, and without blocking, so that the tool finds a reader and
    // this process doesn't wait for a writer.
    const int reader = ::open(at("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(runTool(dir, "render " + image + " --seconds 0.1 --format raw -o " + at("fifo")).status, 0);
    // One byte more than expected, so that surplus output shows: 17641 bytes in the pipe would
    // make the read return 17641 and not 17640.
    std::string got(streamed.size() + 1, '\0');
    EXPECT_EQ(::read(reader, got.data(), got.size()), ssize_t(streamed.size()));
    ::close(reader);
    got.resize(streamed.size());
    EXPECT_EQ(got, streamed);

    // The reader is closed by now, so an ordinary open for writing would hang. The refusal has to
    // come before any such open.
    r = runTool(dir, "render " + image + " --seconds 0.1 --format flac -o " + at("fifo"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(at("fifo") + " is not a regular file"), std::string::npos) << r.err;
    EXPECT_TRUE(S_ISFIFO(modeOf(at("fifo"))));
}

TEST(RenderFormat, LongWavRendersNeedRf64) {
    // 2^32 bytes less the header's room: 4 bytes a frame at 16 bits, 8 in float.
    constexpr uint64_t k16BitFrames = (0xFFFFFFFFull - 4096) / 4;
    // Both limits round down. At 16 bits, 1073740799 frames take 4294963196 bytes, which fits
    // under 4294963199, and one frame more takes 4294963200, which doesn't. In float the last
    // frame count that fits is 536870399.
    constexpr uint64_t kFloatFrames = (0xFFFFFFFFull - 4096) / 8;
    EXPECT_FALSE(wavNeedsRf64(k16BitFrames, SampleBits::pcm16));
    EXPECT_TRUE(wavNeedsRf64(k16BitFrames + 1, SampleBits::pcm16));
    EXPECT_FALSE(wavNeedsRf64(kFloatFrames, SampleBits::float32));
    EXPECT_TRUE(wavNeedsRf64(kFloatFrames + 1, SampleBits::float32));
    // The longest render --seconds takes, a day, holds in RF64's 64-bit sizes.
    EXPECT_TRUE(wavNeedsRf64(86400ull * 44100, SampleBits::pcm16));
}

}  // namespace
