// Offline rendering of a song image to a WAV or FLAC file, sample for sample
// what SongPlayer::render gives the player's audio output.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The name of standard output as -o takes it.
inline constexpr char kStandardOutput[] = "-";

enum class SoundFormat { wav, flac, raw };
enum class SampleBits { pcm16, pcm24, float32 };

const char* soundFormatName(SoundFormat format);  // "wav", "flac", "raw"
// "WAV, 16-bit, 44100 Hz", as -v shows what a render writes.
std::string describeOutput(SoundFormat format, SampleBits bits, int rate);

struct RenderOptions {
    std::string imagePath;
    std::string outputPath;                // kStandardOutput streams the sound
    std::optional<SoundFormat> format;     // else by the name's extension
    SampleBits bits = SampleBits::pcm16;   // 16-bit with the player's own conversion
    int rate = 44100;                // the file's; the engine renders at 44100 Hz
    std::optional<double> seconds;   // fixed length; else until the song has died away
    double gainDb = 0.0;             // applied to the samples before the conversion; 0 changes nothing
    std::optional<uint32_t> seed;    // fixed seeds for a reproducible render
    int jobs = 0;                    // threads rendering; 0: the idle cores, at most 8
    std::vector<int> solo;           // channels heard alone (empty: all)
    std::vector<int> mute;           // channels not heard
    bool progress = false;           // progress bar on stderr
    // Tests: the block of a threaded render (from 0) whose rendering counts
    // as refused by the engine, as a runaway unit's is.
    int refusedBlock = -1;
};

struct RenderResult {
    uint64_t frames = 0;
    double wallSeconds = 0.0;
    // Samples at the 16-bit conversion's limit (in a float file: samples
    // the player's conversion would hold there), when the first one came,
    // and the largest magnitude, on the 16-bit scale.
    uint64_t limitedSamples = 0;
    double firstLimitedSeconds = 0.0;
    float peak = 0.0f;
};

// render's warning for a result whose samples reached the limit, with the
// gain that would keep the loudest one below it; empty when none did.
std::string limitWarning(const RenderResult& result);

// Whether a WAV file of this many stereo frames is past what a plain RIFF
// file's 32-bit sizes can hold, so that it must be written as RF64.
bool wavNeedsRf64(uint64_t frames, SampleBits bits);

// The channel mask the engine is given: the solo channels (all when none),
// less the muted ones.
uint32_t channelMaskFor(const std::vector<int>& solo, const std::vector<int>& mute);

// Renders and writes the file, or throws ToolError naming the file and the
// cause; on failure no output file is left behind.
RenderResult renderToFile(const RenderOptions& options);

// The check of a number option: a number (never NaN or infinite) for which
// inRange holds, else a message naming range.
CLI::Validator numberIn(const char* name, bool (*inRange)(double), const std::string& range);

// --seed, --solo and --mute, as every command that plays a song takes them.
void addNoiseAndChannelOptions(CLI::App& cmd, std::optional<uint32_t>& seed, std::vector<int>& solo,
                               std::vector<int>& mute);
