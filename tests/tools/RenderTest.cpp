// `tunepack render` as a musician runs it: file types, lengths, fixed seeds,
// solo and mute, and failures that leave no file behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "player/ImageWriter.h"
#include "tests/support/TempDir.h"
#include "tools/AtomicFile.h"
#include "tools/InputFile.h"
#include "tools/RenderCommand.h"

namespace {

namespace fs = std::filesystem;

struct Sound {
    SF_INFO info{};
    std::vector<float> samples;
};

Sound readSound(const fs::path& path) {
    Sound s;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &s.info);
    if (!f) return s;
    s.samples.resize(size_t(s.info.frames) * size_t(s.info.channels));
    sf_readf_float(f, s.samples.data(), s.info.frames);
    sf_close(f);
    return s;
}

double peak(const Sound& s) {
    double p = 0;
    for (float x : s.samples) p = std::max(p, double(std::fabs(x)));
    return p;
}

double rms(const Sound& s) {
    double sum = 0;
    for (float x : s.samples) sum += double(x) * x;
    return std::sqrt(sum / double(s.samples.size()));
}

class Render : public ::testing::Test {
protected:
    TempDir temp{"render"};
    const fs::path& dir = temp.path;
    fs::path image;

    void SetUp() override { image = writeSong("song.img", sawAndNoise()); }

    // Two channels of notes, half a second long.
    fs::path writeSong(const char* name, const PatchBytes& patch) const {
        ImageWriter w;
        w.addTempo(0, 500000);
        for (int c = 0; c < 2; ++c) {
            w.addNote(c, 0, uint8_t(57 + 12 * c), 100);
            w.addNote(c, 64, uint8_t(57 + 12 * c), 0);
        }
        w.patchBank = buildPatchBank({patch});
        const fs::path path = dir / name;
        writeFileAtomically(path.string(), w.write());
        return path;
    }

    static PatchBytes sawAndNoise() {
        PatchBytes p;
        p.polyphony = 4;
        p.voice[0] = 64;
        p.voice[1] = 64;
        p.voice[2] = 1;    // saw
        p.voice[4] = p.voice[5] = 64;
        p.voice[7] = 100;
        p.voice[8] = 4;    // noise
        p.voice[10] = p.voice[11] = 64;
        p.voice[13] = 30;
        p.voice[34] = 128;
        p.voice[35] = 64;
        p.voice[36] = 40;
        p.voice[37] = 128;
        p.channel[0] = 128;
        p.channel[9] = p.channel[10] = 64;
        p.channel[24] = 64;
        return p;
    }

    int run(const std::string& args) {
        const std::string cmd = std::string(TUNEPACK_TOOL) + " render " + args + " >/dev/null 2>" + (dir / "err").string();
        return WEXITSTATUS(std::system(cmd.c_str()));
    }
    fs::path out(const char* name) const { return dir / name; }
};

TEST_F(Render, FileTypesAndLengths) {
    ASSERT_EQ(run(image.string() + " -o " + out("a.wav").string() + " --seconds 0.5 --seed 3"), 0);
    ASSERT_EQ(run(image.string() + " -o " + out("a.flac").string() + " --seconds 0.5 --seed 3"), 0);
    ASSERT_EQ(run(image.string() + " -o " + out("f.wav").string() + " --seconds 0.5 --seed 3 --float"), 0);
    const Sound wav = readSound(out("a.wav")), flac = readSound(out("a.flac")), flt = readSound(out("f.wav"));
    EXPECT_EQ(wav.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(flac.info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    EXPECT_EQ(flt.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    for (const Sound* s : {&wav, &flac, &flt}) {
        EXPECT_EQ(s->info.samplerate, 44100);
        EXPECT_EQ(s->info.channels, 2);
        EXPECT_EQ(s->info.frames, 22050);
    }
    EXPECT_EQ(wav.samples, flac.samples);
    // The 16-bit file holds exactly the player's conversion of the floats.
    for (size_t i = 0; i < flt.samples.size(); ++i) {
        const float expected = std::clamp(std::nearbyint(flt.samples[i] * 32768.0f), -32600.0f, 32600.0f) / 32768.0f;
        ASSERT_EQ(wav.samples[i], expected) << i;
    }

    // Until the song has died away: the notes end at 0.33 s; one silent second after.
    ASSERT_EQ(run(image.string() + " -o " + out("full.wav").string() + " --seed 3"), 0);
    const Sound full = readSound(out("full.wav"));
    EXPECT_GT(full.info.frames, 44100);
    EXPECT_LT(full.info.frames, 30 * 44100);
}

TEST_F(Render, EverySampleTypeAndStandardOutput) {
    const std::string base = image.string() + " --seconds 0.5 --seed 3 ";
    ASSERT_EQ(run(base + "--float -o " + out("f.wav").string()), 0);
    ASSERT_EQ(run(base + "-o " + out("a.wav").string()), 0);
    ASSERT_EQ(run(base + "--bits 24 -o " + out("b.wav").string()), 0);
    ASSERT_EQ(run(base + "--bits 24 -o " + out("b.flac").string()), 0);
    ASSERT_EQ(run(base + "--bits 32f -o " + out("noext").string() + " --format raw"), 0);
    // Streamed: the sound on stdout, the summary on stderr.
    auto stream = [&](const std::string& args, const char* name) {
        const std::string cmd = std::string(TUNEPACK_TOOL) + " render " + base + args + " -o - >" + out(name).string() +
                                " 2>" + out("err").string();
        EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 0) << args;
        return readWholeFile(out(name).string());
    };
    const std::string wav16 = stream("", "s16.wav"), wav24 = stream("--bits 24", "s24.wav");
    const std::string wavFloat = stream("--float", "sf.wav"), raw16 = stream("--format raw", "s.raw");
    stream("--format flac --bits 24", "s24.flac");
    EXPECT_NE(readWholeFile(out("err").string()).find("standard output: 0.500 s rendered"), std::string::npos);

    const Sound f = readSound(out("f.wav")), a = readSound(out("a.wav")), b = readSound(out("b.wav"));
    EXPECT_EQ(b.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    EXPECT_EQ(readSound(out("b.flac")).samples, b.samples);
    EXPECT_EQ(readSound(out("s24.flac")).samples, b.samples);
    // 24 bits: the float rounded to the nearest step of 2^-23.
    ASSERT_EQ(b.samples.size(), f.samples.size());
    for (size_t i = 0; i < f.samples.size(); ++i)
        ASSERT_EQ(b.samples[i], std::nearbyint(f.samples[i] * 8388608.0f) / 8388608.0f) << i;

    // A streamed WAV header gives its sizes as the largest there are; after it
    // come the same bytes as in the file.
    const std::string file16 = readWholeFile(out("a.wav").string());
    ASSERT_GE(wav16.size(), 44u);
    EXPECT_EQ(wav16.substr(0, 12), std::string("RIFF\xFF\xFF\xFF\xFFWAVE", 12));
    EXPECT_EQ(wav16.substr(36, 8), std::string("data\xFF\xFF\xFF\xFF", 8));
    EXPECT_EQ(wav16.substr(44), file16.substr(file16.size() - 22050 * 4));
    EXPECT_EQ(raw16, wav16.substr(44));
    EXPECT_EQ(readSound(out("s16.wav")).samples, a.samples);
    EXPECT_EQ(readSound(out("s24.wav")).samples, b.samples);
    EXPECT_EQ(readSound(out("sf.wav")).samples, f.samples);
    EXPECT_EQ(wav24.size(), 44 + 22050 * 6u);
    EXPECT_EQ(readWholeFile(out("noext").string()), wavFloat.substr(wavFloat.size() - 22050 * 8));
}

TEST_F(Render, OtherRatesConvertAndTheEngineRateChangesNothing) {
    const std::string base = image.string() + " --seconds 0.5 --seed 3 -o ";
    ASSERT_EQ(run(base + out("plain.wav").string()), 0);
    ASSERT_EQ(run(base + out("same.wav").string() + " --rate 44100"), 0);
    ASSERT_EQ(run(base + out("48k.wav").string() + " --rate 48000 --float"), 0);
    EXPECT_EQ(readWholeFile(out("plain.wav").string()), readWholeFile(out("same.wav").string()));
    const Sound plain = readSound(out("plain.wav")), high = readSound(out("48k.wav"));
    EXPECT_EQ(high.info.samplerate, 48000);
    EXPECT_EQ(high.info.frames, 24000);  // half a second at the new rate
    // The same sound: band-limiting moves the peaks of the saw and the noise, not their power.
    EXPECT_NEAR(rms(high), rms(plain), 0.02 * rms(plain));
}

TEST_F(Render, GainComesBeforeTheConversionWhoseLimitIsWarned) {
    const std::string base = image.string() + " --seconds 0.5 --seed 3 -o ";
    ASSERT_EQ(run(base + out("plain.wav").string()), 0);
    EXPECT_EQ(readWholeFile(out("err").string()), "");
    ASSERT_EQ(run(base + out("zero.wav").string() + " --gain 0"), 0);
    EXPECT_EQ(readWholeFile(out("plain.wav").string()), readWholeFile(out("zero.wav").string()));

    ASSERT_EQ(run(base + out("plain-f.wav").string() + " --float"), 0);
    ASSERT_EQ(run(base + out("soft-f.wav").string() + " --float --gain -6"), 0);
    const Sound plain = readSound(out("plain-f.wav")), soft = readSound(out("soft-f.wav"));
    ASSERT_EQ(plain.samples.size(), soft.samples.size());
    const float factor = float(std::pow(10.0, -6.0 / 20.0));
    for (size_t i = 0; i < plain.samples.size(); ++i) ASSERT_EQ(soft.samples[i], plain.samples[i] * factor) << i;

    // 30 dB louder the saw reaches the limit: the file is written, and the
    // warning says how often, from when, and by how much to lower it.
    ASSERT_EQ(run(base + out("loud.wav").string() + " --gain 30"), 0);
    const std::string warning = readWholeFile(out("err").string());
    EXPECT_NE(warning.find("loud.wav: warning: "), std::string::npos) << warning;
    EXPECT_NE(warning.find(" samples reached the 16-bit conversion's limit of +-32600, the first at 0.0"),
              std::string::npos)
        << warning;
    const double over = 30.0 + 20.0 * std::log10(peak(plain) * 32768.0 / 32600.0);
    EXPECT_NE(warning.find("--gain -" + std::to_string(int(std::floor(over)) + 1) + " keeps"), std::string::npos)
        << warning << " (" << over << " dB over)";
    EXPECT_EQ(readSound(out("loud.wav")).info.frames, 22050);
    // The count and the first time are those of the samples one by one.
    ASSERT_EQ(run(base + out("loud-f.wav").string() + " --float --gain 30"), 0);
    const Sound loud = readSound(out("loud-f.wav"));
    uint64_t limited = 0;
    size_t first = 0;
    for (size_t i = loud.samples.size(); i-- > 0;) {
        if (std::fabs(loud.samples[i] * 32768.0f) < 32600.0f) continue;
        ++limited;
        first = i;
    }
    char counted[96];
    std::snprintf(counted, sizeof counted, "%llu samples reached the 16-bit conversion's limit of +-32600, the first at %.3f s",
                  static_cast<unsigned long long>(limited), double(first / 2) / 44100.0);
    EXPECT_NE(readWholeFile(out("err").string()).find(counted), std::string::npos) << counted;
    EXPECT_EQ(run(base + out("x.wav").string() + " --gain nan"), 2);
}

TEST_F(Render, FixedSeedsRepeatAndSoloMuteSplitTheMix) {
    const std::string base = image.string() + " --seconds 0.4 --float --seed 7 -o ";
    ASSERT_EQ(run(base + out("a.wav").string()), 0);
    ASSERT_EQ(run(base + out("b.wav").string()), 0);
    ASSERT_EQ(run(base + out("solo0.wav").string() + " --solo 0"), 0);
    ASSERT_EQ(run(base + out("mute0.wav").string() + " --mute 0"), 0);
    ASSERT_EQ(run(base + out("none.wav").string() + " --solo 0,1 --mute 0,1"), 0);
    const Sound a = readSound(out("a.wav")), b = readSound(out("b.wav"));
    const Sound solo = readSound(out("solo0.wav")), mute = readSound(out("mute0.wav")), none = readSound(out("none.wav"));
    EXPECT_EQ(a.samples, b.samples);
    // Byte for byte: no time of writing in the file.
    EXPECT_EQ(readWholeFile(out("a.wav").string()), readWholeFile(out("b.wav").string()));
    EXPECT_EQ(peak(none), 0.0);
    EXPECT_GT(peak(a), 0.01);
    EXPECT_GT(peak(solo), 0.001);
    EXPECT_GT(peak(mute), 0.001);
    // The master section here is linear, so the two halves add up to the whole.
    double worst = 0;
    for (size_t i = 0; i < a.samples.size(); ++i)
        worst = std::max(worst, double(std::fabs(solo.samples[i] + mute.samples[i] - a.samples[i])));
    EXPECT_LT(worst, 1e-5);
}

// When the engine refuses a block (its state then lost), as it does once a
// unit runs away, the render starts again from the song's start the classic
// way: the same bytes and length as one thread writes, none written twice or
// left out.
TEST_F(Render, ARefusedBlockStartsAgainAndWritesTheSameBytes) {
    // Channel 0 sounds for three seconds, and a note on channel 1 two
    // seconds in runs away.
    PatchBytes wild = sawAndNoise();
    wild.voice[20] = 1;    // a low-pass filter
    wild.voice[21] = 133;  // whose cutoff makes it run away
    ImageWriter w;
    w.addTempo(0, 500000);  // 128 ticks a half second
    for (uint32_t tick = 0; tick < 768; tick += 32) {
        w.addNote(0, tick, uint8_t(50 + tick % 19), 100);
        w.addNote(0, tick + 24, uint8_t(50 + tick % 19), 0);
    }
    w.addProgram(1, 0, 1);
    w.addNote(1, 512, 60, 100);
    w.addNote(1, 600, 60, 0);
    w.patchBank = buildPatchBank({sawAndNoise(), wild});
    const fs::path runaway = dir / "runaway.img";
    writeFileAtomically(runaway.string(), w.write());
    RenderOptions o;
    o.seed = 5;
    o.bits = SampleBits::float32;
    const struct {
        const fs::path& image;
        int refusedBlock;
        std::optional<double> seconds;
    } cases[] = {{image, 0, std::nullopt}, {image, 1, std::nullopt}, {image, 3, 8.3}, {runaway, -1, std::nullopt}};
    // (Blocks of a few hundred frames: each song has several.)
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image.string() + " " + std::to_string(c.refusedBlock));
        o.imagePath = c.image.string();
        o.seconds = c.seconds;
        o.jobs = 1;
        o.refusedBlock = -1;
        o.outputPath = out("one.wav").string();
        const RenderResult one = renderToFile(o);
        o.jobs = 3;
        o.refusedBlock = c.refusedBlock;
        o.outputPath = out("three.wav").string();
        const RenderResult three = renderToFile(o);
        EXPECT_EQ(three.frames, one.frames);
        EXPECT_EQ(readWholeFile(out("one.wav").string()), readWholeFile(out("three.wav").string()));
        EXPECT_GT(peak(readSound(out("one.wav"))), 0.1);
    }
}

TEST_F(Render, FailuresExitOneAndLeaveNoFile) {
    writeFileAtomically(out("bad.img").string(), std::vector<uint8_t>{1, 2, 3});
    struct Case {
        std::string args;
        int code;
    };
    const Case cases[] = {
        {out("missing.img").string() + " -o " + out("x.wav").string(), 1},
        {out("bad.img").string() + " -o " + out("x.wav").string(), 1},
        {image.string() + " -o " + out("x.mp3").string(), 1},
        {image.string() + " -o " + out("x.flac").string() + " --float", 1},
        {image.string() + " -o " + (dir / "no-such-dir" / "x.wav").string(), 1},
        {image.string() + " -o " + out("x.wav").string() + " --solo 16", 2},
        {image.string() + " -o " + out("x.wav").string() + " --seconds nan", 2},
        {image.string() + " -o " + out("x.wav").string() + " --seconds inf", 2},
        {image.string() + " -o " + out("x.wav").string() + " --seconds 1e300", 2},
        {image.string() + " -o " + out("x.wav").string() + " --seconds 0", 2},
        {image.string() + " -o " + out("x.wav").string() + " --rate 0", 2},
        {image.string() + " -o " + out("x").string(), 1},
        {image.string() + " -o " + out("x.wav").string() + " --format flac", 1},
        {image.string() + " -o " + out("x.flac").string() + " --bits 32f", 1},
        {image.string() + " -o " + out("x.wav").string() + " --bits 20", 2},
        {image.string() + " -o " + out("x.wav").string() + " --format mp3", 2},
        {image.string() + " -o " + out("x.wav").string() + " --float --bits 24", 2},
        {image.string() + " -o " + out("x.wav").string() + " --rate 48k", 2},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.args), c.code) << c.args;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "song.img" || name == "bad.img" || name == "err") << name;
    }
}

// A device that refuses the samples: the render says so and fails, whether
// the render's own thread writes them or the writing thread of a threaded
// render does (which must hand its error back rather than lose it or hang).
TEST_F(Render, AFailedWriteEndsTheRenderWithItsError) {
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        EXPECT_EQ(run(image.string() + " -o /dev/full --format raw --seconds 2 --jobs " + jobs), 1);
        EXPECT_NE(readWholeFile(out("err").string()).find("/dev/full: cannot write"), std::string::npos);
    }
}

TEST_F(Render, AnInterruptedRenderLeavesNoFile) {
    const std::string output = out("long.wav").string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execl(TUNEPACK_TOOL, TUNEPACK_TOOL, "render", image.c_str(), "-o", output.c_str(), "--seconds", "3600",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Interrupt it once its unfinished file is there.
    auto pending = [&] {
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().rfind(".long.wav.", 0) == 0) return true;
        return false;
    };
    for (int i = 0; i < 1000 && !pending(); ++i) ::usleep(10000);
    EXPECT_TRUE(pending());
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "song.img" || name == "err") << name;
    }
}

TEST(RenderChannels, SoloAndMuteGiveTheHeardChannels) {
    EXPECT_EQ(channelMaskFor({}, {}), 0xFFFFu);
    EXPECT_EQ(channelMaskFor({2, 5}, {5}), 1u << 2);
    EXPECT_EQ(channelMaskFor({}, {0, 15}), 0x7FFEu);
}

}  // namespace
