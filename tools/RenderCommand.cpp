// `tunepack render`: a song image to a WAV or FLAC file, sample for sample what
// the player plays.
#include "tools/RenderCommand.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "player/SampleConversion.h"
#include "resample/RateConverter.h"
#include "player/SongPlayer.h"
#include "tools/AtomicFile.h"
#include "tools/Commands.h"
#include "tools/ImageFile.h"
#include "tools/SongEnd.h"

namespace {

constexpr int kRate = 44100;
constexpr float kFullScale = 32768.0f;
constexpr double kMaxSeconds = 86400.0;                    // a fixed length of at most a day
constexpr uint32_t kLargestPass = 928;
// File rates the converter is asked for: from telephone speech to studio
// masters with headroom.
constexpr int kLowestRate = 8000;
constexpr int kHighestRate = 384000;

// A plain WAV file counts its bytes in 32 bits; past this many sample bytes
// (with room for the header and its chunks) the file is written as RF64.
constexpr uint64_t kWavDataLimit = 0xFFFFFFFFull - 4096;

// The output file's type from its extension.
int formatFor(const std::string& path, bool floatSamples) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& ch : ext) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (ext == ".wav") return SF_FORMAT_WAV | (floatSamples ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    if (ext == ".flac") {
        if (floatSamples) throw ToolError(path + ": FLAC holds no float samples; write a .wav for --float");
        return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    }
    throw ToolError(path + ": unknown output type '" + ext + "' (use .wav or .flac)");
}

// The unfinished sound file of the render under way, removed by a signal that
// ends the tool (Ctrl-C in a long render) before the signal takes its course.
const char* volatile gPendingPath = nullptr;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void removePendingAndEnd(int signal) {
    if (const char* path = gPendingPath) ::unlink(path);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// The sound file, written under a temporary name in the output's directory and
// renamed over the output only when everything has been written.
class PendingSoundFile {
public:
    PendingSoundFile(const std::string& path, int format, int rate)
        : path_(path), out_(path, OutputStream::Refused) {
        if (!out_.tempPath().empty()) gPendingPath = out_.tempPath().c_str();
        struct sigaction action {};
        action.sa_handler = removePendingAndEnd;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &action, &previous_[i]);
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 2;
        info.format = format;
        file_ = sf_open_fd(out_.fd(), SFM_WRITE, &info, SF_FALSE);
        if (!file_) throw ToolError(path + ": cannot write: " + sf_strerror(nullptr));
        const int container = format & SF_FORMAT_TYPEMASK;
        // Below 4 GiB an RF64 file is written as a plain WAV file on closing.
        if (container == SF_FORMAT_RF64) sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
        if (container == SF_FORMAT_WAV) wavBytesLeft_ = kWavDataLimit;
        bytesPerFrame_ = (format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT ? 8 : 4;
    }
    PendingSoundFile(const PendingSoundFile&) = delete;
    PendingSoundFile& operator=(const PendingSoundFile&) = delete;
    ~PendingSoundFile() {
        if (file_) sf_close(file_);
        gPendingPath = nullptr;
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }

    void write(const float* frames, sf_count_t count, bool floatSamples) {
        const uint64_t bytes = uint64_t(count) * bytesPerFrame_;
        if (bytes > wavBytesLeft_) throw ToolError(path_ + ": the render is longer than a WAV file can hold");
        wavBytesLeft_ -= bytes;
        while (count > 0) {
            const sf_count_t piece = std::min<sf_count_t>(count, kLargestPass);
            sf_count_t written;
            if (floatSamples) {
                written = sf_writef_float(file_, frames, piece);
            } else {
                convertSamples(frames, shorts_, size_t(2 * piece), kFullScale);
                written = sf_writef_short(file_, shorts_, piece);
            }
            if (written != piece) throw ToolError(path_ + ": write failed: " + sf_strerror(file_));
            frames += 2 * piece;
            count -= piece;
        }
    }

    void commit() {
        const int rc = sf_close(file_);
        file_ = nullptr;
        if (rc != 0) throw ToolError(path_ + ": write failed: " + sf_error_number(rc));
        out_.commit();
        gPendingPath = nullptr;
    }

private:
    std::string path_;
    OutputFile out_;
    SNDFILE* file_ = nullptr;
    uint64_t wavBytesLeft_ = UINT64_MAX;  // only a plain WAV file has a limit
    uint64_t bytesPerFrame_ = 0;
    struct sigaction previous_[std::size(kEndingSignals)] {};
    int16_t shorts_[2 * kLargestPass];
};

// The engine's frames on their way to the file, through the rate converter
// when the file's rate is not the engine's.
class RateStage {
public:
    RateStage(PendingSoundFile& out, int rate, bool floatSamples) : out_(out), floatSamples_(floatSamples) {
        if (rate != kRate) {
            converter_.emplace(kRate, rate, 2);
            converted_.resize(2 * kConvertedFrames);
        }
    }

    void write(const float* frames, size_t count) {
        if (!converter_) {
            out_.write(frames, sf_count_t(count), floatSamples_);
            return;
        }
        while (count > 0) {
            const RateConverter::Counts done = converter_->process(frames, count, converted_.data(), kConvertedFrames);
            out_.write(converted_.data(), sf_count_t(done.output), floatSamples_);
            frames += 2 * done.input;
            count -= done.input;
        }
    }

    void finish() {
        if (!converter_) return;
        while (const size_t n = converter_->flush(converted_.data(), kConvertedFrames))
            out_.write(converted_.data(), sf_count_t(n), floatSamples_);
    }

private:
    static constexpr size_t kConvertedFrames = 8192;
    PendingSoundFile& out_;
    bool floatSamples_;
    std::optional<RateConverter> converter_;
    std::vector<float> converted_;
};


// The song's length in frames up to its last event, for the progress bar: the
// tempo track and every array's last tick, at whole-tick precision.
uint64_t estimateSongFrames(const TrackTable& table) {
    uint64_t lastTick = 0;
    for (int c = 0; c < kTrackChannels; ++c) {
        if (table.arrays[c][kNotes].count == 0) continue;
        for (const EventArray& a : table.arrays[c]) {
            uint64_t tick = 0;
            for (uint32_t i = 0; i < a.count; ++i) tick += timeDelta(a.data, a.count, i);
            lastTick = std::max(lastTick, tick);
        }
    }
    const double framesPerTickAndTempo = 0.0441 / std::max(1u, table.ticksPerQuarter);
    double tempo = 500000.0;
    double frames = 0.0;
    uint64_t at = 0;
    uint64_t recordTick = 0;
    for (uint32_t i = 0; i < table.tempoCount; ++i) {
        recordTick += timeDelta(table.tempoTrack, table.tempoCount, i);
        const uint64_t upTo = std::min(recordTick, lastTick);
        if (upTo > at) {
            frames += double(upTo - at) * tempo * framesPerTickAndTempo;
            at = upTo;
        }
        tempo = double(readLe32(table.tempoTrack + 3 * table.tempoCount + 4 * i));
    }
    if (lastTick > at) frames += double(lastTick - at) * tempo * framesPerTickAndTempo;
    return uint64_t(frames);
}

void drawProgress(uint64_t frames, uint64_t total) {
    constexpr int kWidth = 40;
    const double part = total > 0 ? std::min(1.0, double(frames) / double(total)) : 1.0;
    const int filled = int(part * kWidth);
    std::fprintf(stderr, "\r[%.*s%*s] %6.1f s", filled, "########################################",
                 kWidth - filled, "", double(frames) / kRate);
    std::fflush(stderr);
}


}  // namespace

bool wavNeedsRf64(uint64_t frames, bool floatSamples) {
    const uint64_t bytesPerFrame = floatSamples ? 8 : 4;
    return frames > kWavDataLimit / bytesPerFrame;
}

uint32_t outputPassFrames(uint64_t pass) {
    // The play cursor after k passes of 21 ms lies at 926.1 k frames; the
    // feeder rounds it down to a multiple of 8 frames (32 bytes).
    auto cursor = [](uint64_t k) { return k * 9261 / 10 / 8 * 8; };
    return uint32_t(cursor(pass) - cursor(pass - 1));
}

uint32_t channelMaskFor(const std::vector<int>& solo, const std::vector<int>& mute) {
    uint32_t mask = solo.empty() ? kAllChannels : 0u;
    for (int c : solo) mask |= 1u << c;
    for (int c : mute) mask &= ~(1u << c);
    return mask;
}

RenderResult renderToFile(const RenderOptions& options) {
    int format = formatFor(options.outputPath, options.floatSamples);
    const ImageFile image = readImageFile(options.imagePath);

    auto player = std::make_unique<SongPlayer>();
    if (options.seed) player->engine.seeds.setFixed(*options.seed);
    player->engine.channelMask = channelMaskFor(options.solo, options.mute);
    SongEnd songEnd;
    songEnd.watch(*player);
    player->open(image.bytes.data(), nullptr);
    player->play();

    const uint64_t fixedFrames =
        options.seconds ? uint64_t(std::llround(*options.seconds * kRate)) : 0;
    const uint64_t progressTotal = options.seconds ? fixedFrames : estimateSongFrames(player->table);
    // The estimate is good to a tick; the margin covers that and the tail.
    const uint64_t mostFrames = options.seconds ? fixedFrames : progressTotal + progressTotal / 100 + SongEnd::kLongestTail + kRate;
    const uint64_t mostFileFrames = mostFrames * uint64_t(options.rate) / kRate + 1;
    if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV && wavNeedsRf64(mostFileFrames, options.floatSamples))
        format = (format & ~SF_FORMAT_TYPEMASK) | SF_FORMAT_RF64;
    PendingSoundFile out(options.outputPath, format, options.rate);
    RateStage stage(out, options.rate, options.floatSamples);

    const auto started = std::chrono::steady_clock::now();
    float buffer[2 * kLargestPass];
    uint64_t frames = 0;
    auto lastDrawn = started;
    for (uint64_t pass = 1;; ++pass) {
        uint32_t n = outputPassFrames(pass);
        if (options.seconds) {
            if (frames >= fixedFrames) break;
            n = uint32_t(std::min<uint64_t>(n, fixedFrames - frames));
        }
        player->render(buffer, n);
        const uint32_t keep = options.seconds ? n : songEnd.scan(*player, buffer, n, frames);
        const bool done = !options.seconds && songEnd.ended();
        stage.write(buffer, keep);
        frames += keep;
        if (options.progress) {
            const auto now = std::chrono::steady_clock::now();
            if (now - lastDrawn > std::chrono::milliseconds(100)) {
                drawProgress(frames, progressTotal);
                lastDrawn = now;
            }
        }
        if (done) break;
    }
    stage.finish();
    out.commit();
    if (options.progress) {
        drawProgress(frames, frames);
        std::fputc('\n', stderr);
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
    return {frames, wall.count()};
}

void addRenderCommand(CLI::App& app) {
    auto options = std::make_shared<RenderOptions>();
    CLI::App* cmd = app.add_subcommand("render", "Render a song image to a WAV or FLAC file (stereo, 44100 Hz unless --rate)");
    cmd->add_option("IMAGE", options->imagePath, "Song image")->required();
    cmd->add_option("-o,--output", options->outputPath, "Output file, .wav or .flac")->required();
    cmd->add_flag("--float", options->floatSamples, "32-bit float samples instead of 16-bit");
    cmd->add_option("--seconds", options->seconds, "Length in seconds (default: until the song has died away)")
        ->check(CLI::Validator(
            [](const std::string& text) -> std::string {
                // A number that is not finite passes every range check, and
                // its count of frames would not be a number at all.
                double value = 0.0;
                try {
                    value = std::stod(text);
                } catch (const std::exception&) {
                    return "Value " + text + " is not a number";
                }
                if (!(value > 0.0 && value <= kMaxSeconds))
                    return "Value " + text + " must be above 0 and at most " + std::to_string(int(kMaxSeconds));
                return {};
            },
            "SECONDS", "SECONDS"));
    cmd->add_option("--rate", options->rate, "Sample rate of the file in Hz, converted from the engine's 44100")
        ->check(CLI::Range(kLowestRate, kHighestRate));
    cmd->add_option("--seed", options->seed, "Fixed seed for the noise and sample-and-hold generators");
    cmd->add_option("--solo", options->solo, "Channels (0 to 15) heard alone, e.g. --solo 2,5")
        ->delimiter(',')
        ->check(CLI::Range(0, kTrackChannels - 1));
    cmd->add_option("--mute", options->mute, "Channels (0 to 15) not heard, e.g. --mute 9")
        ->delimiter(',')
        ->check(CLI::Range(0, kTrackChannels - 1));
    cmd->callback([options] {
        options->progress = isatty(STDERR_FILENO) != 0;
        const RenderResult r = renderToFile(*options);
        const double seconds = double(r.frames) / kRate;
        std::printf("%s: %.3f s rendered in %.3f s (%.1f x real time)\n", options->outputPath.c_str(), seconds,
                    r.wallSeconds, r.wallSeconds > 0 ? seconds / r.wallSeconds : 0.0);
    });
}
