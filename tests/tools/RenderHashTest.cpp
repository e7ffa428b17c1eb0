// The render-hash guard: fixed-seed renders of Lumo, the dense and the stress
// song by `tunepack render`, 16-bit and float, hashed over their sample bytes.
// Any change of one output byte fails here. A deliberate change of sound
// regenerates the table: run tool_tests with TUNEPACK_PRINT_GOLDEN=1 (and
// --gtest_filter='RenderHash*') and paste the printed rows.
//
// Whole songs take a while under the sanitizers, so there only the prefixes
// run; the release suite checks both.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "bench/BenchSongs.h"
#include "tests/support/TempDir.h"

namespace {

constexpr double kPrefixSeconds = 8.0;

struct HashCase {
    const char* song;
    bool floatSamples;
    bool wholeSong;  // else the first kPrefixSeconds
    uint64_t hash;
};

const HashCase kHashes[] = {
    {"lumo", false, true, 0x6fc136e8684cc789ull},
    {"lumo", true, true, 0xd58fed4ddd3f6cb6ull},
    {"dense", false, true, 0x1e84566106055b15ull},
    {"dense", true, true, 0x5d46013d67654ce7ull},
    {"stress", false, true, 0x4b2af6802c4f7f37ull},
    {"stress", true, true, 0xae6aa9a810bb569dull},
    {"lumo", false, false, 0x56a059548485700cull},
    {"lumo", true, false, 0xe4de29ebfc4d527aull},
    {"dense", false, false, 0x231b78314bef895eull},
    {"dense", true, false, 0x7f4fc543f294b433ull},
    {"stress", false, false, 0x7bd663bce35d49feull},
    {"stress", true, false, 0xaa5cfb3600346518ull},
};

void PrintTo(const HashCase& c, std::ostream* os) { *os << c.song << (c.floatSamples ? " float" : " 16-bit"); }

std::vector<uint8_t> songImage(const std::string& song) {
    const std::string lumo = std::string(TUNEPACK_SOURCE_DIR) + "/songs/lumo/";
    if (song == "dense") return buildImage(denseBenchSong(readPatchFile(lumo + "patches.toml")));
    if (song == "stress") return buildImage(stressBenchSong());
    PackReport report;
    return buildImage(readSongSource(lumo + "song.toml", report));
}

// FNV-1a over the bytes.
uint64_t hashOf(const std::vector<uint8_t>& bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

struct Rendered {
    std::vector<uint8_t> bytes;  // the samples as stored in the file
    double peak = 0.0;
    sf_count_t frames = 0;
};

// `tunepack render` of the image with seed 1; env is put before the command,
// options after it.
Rendered render(const TempDir& dir, const std::string& image, bool floatSamples, bool wholeSong,
                const std::string& env = "", const std::string& options = "") {
    const std::string out = (dir.path / (floatSamples ? "f.wav" : "s.wav")).string();
    std::string cmd = env + " " + TUNEPACK_TOOL + " render " + image + " -o " + out + " --seed 1";
    if (floatSamples) cmd += " --float";
    if (!wholeSong) cmd += " --seconds " + std::to_string(kPrefixSeconds);
    cmd += options + " >/dev/null";
    Rendered r;
    const int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
    SF_INFO info{};
    SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
    if (!f) {
        ADD_FAILURE() << out << ": " << sf_strerror(nullptr);
        return r;
    }
    r.frames = info.frames;
    const size_t bytesPerFrame = floatSamples ? 8 : 4;
    r.bytes.resize(size_t(info.frames) * bytesPerFrame);
    EXPECT_EQ(sf_read_raw(f, r.bytes.data(), sf_count_t(r.bytes.size())), sf_count_t(r.bytes.size()));
    sf_seek(f, 0, SEEK_SET);
    std::vector<float> samples(size_t(info.frames) * 2);
    sf_readf_float(f, samples.data(), info.frames);
    for (float x : samples) r.peak = std::max(r.peak, double(std::fabs(x)));
    sf_close(f);
    return r;
}

class RenderHash : public ::testing::TestWithParam<HashCase> {};

TEST_P(RenderHash, SampleBytesAreUnchanged) {
    const HashCase& c = GetParam();
#if defined(TUNEPACK_SANITIZED)
    if (c.wholeSong) GTEST_SKIP() << "whole songs are checked by the release suite";
#endif
    TempDir dir("hash");
    const std::string image = dir.write("song.img", songImage(c.song));
    const Rendered r = render(dir, image, c.floatSamples, c.wholeSong);
    // What a regenerated table cannot hide: the render is not silent, and a
    // prefix has its length to the frame.
    EXPECT_GT(r.peak, 0.01);
    if (!c.wholeSong) {
        EXPECT_EQ(r.frames, sf_count_t(kPrefixSeconds * 44100));
    }
    const uint64_t hash = hashOf(r.bytes);
    if (std::getenv("TUNEPACK_PRINT_GOLDEN")) {
        std::printf("    {\"%s\", %s, %s, 0x%016llxull},\n", c.song, c.floatSamples ? "true" : "false",
                    c.wholeSong ? "true" : "false", (unsigned long long)hash);
        return;
    }
    EXPECT_EQ(hash, c.hash) << c.song << (c.floatSamples ? " float" : " 16-bit") << (c.wholeSong ? "" : " prefix")
                            << ": 0x" << std::hex << hash;
}

// The same bytes however the render runs. glibc chooses some of its
// functions by the processor's features: with the newer features hidden from
// it the renders must not change, as the sound path calls no such function.
// Nor with our own kernels pinned to their baseline form. And the frame's
// voices and strips on any number of threads.
TEST(RenderHashVariants, PrefixesAreUnchanged) {
    struct Variant {
        std::string env, options;
    };
    const Variant kVariants[] = {
        {"GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA,-FMA4", ""},
        {"GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX,-AVX2,-FMA,-FMA4,-SSE4_1,-SSE4_2,-SSSE3", ""},
        {"TUNEPACK_BASELINE_CPU=1", ""},
        {"", " --jobs 1"},
        {"", " --jobs 3"},
        {"", " --jobs 16"},
    };
    TempDir dir("hash");
    for (const HashCase& c : kHashes) {
        if (c.wholeSong || !c.floatSamples) continue;
        const std::string image = dir.write("song.img", songImage(c.song));
        for (const Variant& v : kVariants) {
            const Rendered r = render(dir, image, true, false, v.env, v.options);
            EXPECT_EQ(hashOf(r.bytes), c.hash) << c.song << " with " << v.env << v.options;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Songs, RenderHash, ::testing::ValuesIn(kHashes), [](const auto& test) {
    return std::string(test.param.song) + (test.param.floatSamples ? "Float" : "Pcm16") +
           (test.param.wholeSong ? "Whole" : "Prefix");
});

}  // namespace
