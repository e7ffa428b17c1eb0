// `tunepack render`: a song image to a WAV or FLAC file, sample for sample what
// the player plays.
#include "tools/RenderCommand.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <csignal>
#include <iterator>
#include <optional>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "player/SampleConversion.h"
#include "resample/RateConverter.h"
#include "player/SongPlayer.h"
#include "tools/AtomicFile.h"
#include "tools/Commands.h"
#include "tools/EndingSignals.h"
#include "tools/ImageFile.h"
#include "tools/WorkerPool.h"
#include "tools/SongEnd.h"

namespace {

constexpr float kFullScale = 32768.0f;
constexpr double kMaxSeconds = 86400.0;  // a fixed length of at most a day
constexpr double kMaxGainDb = 96.0;     // the whole range of 16-bit samples either way
// Frames rendered in one pass at most on one thread: the engine's output does
// not depend on how its calls split the song. A pass ends at the last event
// within it, where the player breaks the engine's calls anyway.
constexpr uint32_t kPassFrames = 4096;
// Control frames in a block, rendered in one call when threads share the
// work: the song sequenced ahead over them, the engine renders them with
// their events as stages that run side by side, and the longer the block,
// the less its threads wait for each other at its ends.
constexpr int32_t kBlockFrames = 256;
// Frames converted and written at a time.
constexpr uint32_t kLargestPass = kPassFrames;
constexpr int kMaxJobs = 256;
// Threads that a render uses by default, at most: eight render a block's
// stages about three times as fast as one, and each further thread adds
// less. A thread that loses its processor in a piece holds up the pieces
// that wait for it, so on a busy machine a render uses only the cores that
// the load leaves idle.
constexpr int kDefaultJobs = 8;
// File rates the converter is asked for: from telephone speech to studio
// masters with headroom.
constexpr int kLowestRate = 8000;
constexpr int kHighestRate = 384000;

// A plain WAV file counts its bytes in 32 bits; past this many sample bytes
// (with room for the header and its chunks) the file is written as RF64.
constexpr uint64_t kWavDataLimit = 0xFFFFFFFFull - 4096;

// The container: --format, else the name's extension; standard output is WAV
// unless told otherwise.
SoundFormat formatFor(const RenderOptions& o) {
    std::string ext = std::filesystem::path(o.outputPath).extension().string();
    for (char& ch : ext) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    std::optional<SoundFormat> named;
    if (ext == ".wav") named = SoundFormat::wav;
    if (ext == ".flac") named = SoundFormat::flac;
    if (ext == ".raw") named = SoundFormat::raw;
    if (o.format && named && *o.format != *named)
        throw ToolError(o.outputPath + ": the name says " + ext.substr(1) + " but --format says " +
                        soundFormatName(*o.format));
    if (o.format) return *o.format;
    if (named) return *named;
    if (o.outputPath == kStandardOutput) return SoundFormat::wav;
    if (ext.empty()) throw ToolError(o.outputPath + ": the name has no extension: give --format wav, flac or raw");
    throw ToolError(o.outputPath + ": unknown output type '" + ext + "' (use .wav, .flac or .raw, or --format)");
}

int sndfileFormat(SoundFormat format, SampleBits bits, const std::string& path) {
    const int samples = bits == SampleBits::pcm16 ? SF_FORMAT_PCM_16
                        : bits == SampleBits::pcm24 ? SF_FORMAT_PCM_24
                                                    : SF_FORMAT_FLOAT;
    switch (format) {
        case SoundFormat::wav: return SF_FORMAT_WAV | samples;
        case SoundFormat::raw: return SF_FORMAT_RAW | SF_ENDIAN_LITTLE | samples;
        case SoundFormat::flac:
            if (bits == SampleBits::float32) throw ToolError(path + ": FLAC holds no float samples; use --bits 16 or 24");
            return SF_FORMAT_FLAC | samples;
    }
    return 0;
}

int bytesPerSample(SampleBits bits) { return bits == SampleBits::pcm16 ? 2 : bits == SampleBits::pcm24 ? 3 : 4; }

// The engine's float to a 24-bit sample: x times 2^23, rounded to nearest with
// ties to even, limited to the 24-bit range; a NaN becomes silence. Returned
// in the top 24 bits of an int, as libsndfile takes it.
int32_t pcm24Sample(float x) {
    constexpr float kScale = 8388608.0f;
    float v = x * kScale;
    if (!(v > -kScale)) v = std::isnan(v) ? 0.0f : -kScale;
    if (v > kScale - 1.0f) v = kScale - 1.0f;
    return int32_t(std::nearbyint(v)) * 256;
}

// A WAV header for a stream whose length is not known when it starts, with
// the sizes at their largest (as sox writes to a pipe): readers take the
// samples up to the end of the stream.
std::string streamingWavHeader(int rate, SampleBits bits) {
    constexpr uint32_t kUnknown = 0xFFFFFFFFu;
    const bool isFloat = bits == SampleBits::float32;
    const uint16_t blockAlign = uint16_t(2 * bytesPerSample(bits));
    std::string h;
    auto u16 = [&h](uint32_t v) { h += char(v & 0xFF), h += char((v >> 8) & 0xFF); };
    auto u32 = [&u16](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    h += "RIFF";
    u32(kUnknown);
    h += "WAVEfmt ";
    u32(16);
    u16(isFloat ? 3 : 1);  // IEEE float or integer PCM
    u16(2);
    u32(uint32_t(rate));
    u32(uint32_t(rate) * blockAlign);
    u16(blockAlign);
    u16(uint16_t(8 * bytesPerSample(bits)));
    if (isFloat) {
        h += "fact";  // float data carries its frame count, unknown here too
        u32(4);
        u32(kUnknown);
    }
    h += "data";
    u32(kUnknown);
    return h;
}

// The unfinished sound file of the render under way, removed by a signal that
// ends the tool (Ctrl-C in a long render) before the signal takes its course.
const char* volatile gPendingPath = nullptr;

extern "C" void removePendingAndEnd(int signal) {
    if (const char* path = gPendingPath) ::unlink(path);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// The signals that end the tool, taken over for the render's lifetime and held
// back from the start until the unfinished file has been made and named, so
// that none can come between the two and leave the file behind.
class EndingSignals {
public:
    EndingSignals() {
        sigset_t set;
        sigemptyset(&set);
        for (int signal : kEndingSignals) sigaddset(&set, signal);
        sigprocmask(SIG_BLOCK, &set, &savedMask_);
        struct sigaction action {};
        action.sa_handler = removePendingAndEnd;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &action, &previous_[i]);
    }
    ~EndingSignals() {
        release();
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }
    EndingSignals(const EndingSignals&) = delete;
    EndingSignals& operator=(const EndingSignals&) = delete;

    // Lets held-back and later signals through (to the handler).
    void release() {
        if (!held_) return;
        sigprocmask(SIG_SETMASK, &savedMask_, nullptr);
        held_ = false;
    }

private:
    sigset_t savedMask_{};
    bool held_ = true;
    struct sigaction previous_[std::size(kEndingSignals)] {};
};

// Where the sound goes: a file written under a temporary name in the output's
// directory and renamed over the output only when everything has been
// written, or a stream (standard output, a device, a FIFO) written as it
// comes, which a FLAC file cannot be but for standard output.
class SoundOutput {
public:
    SoundOutput(const std::string& path, SoundFormat format, SampleBits bits, int rate, uint64_t mostFrames)
        : path_(path), bits_(bits), rate_(rate) {
        const bool streamable = format != SoundFormat::flac;
        if (path != kStandardOutput) {
            signals_.emplace();
            out_.emplace(path, streamable ? OutputStream::Allowed : OutputStream::Refused);
            if (!out_->tempPath().empty()) gPendingPath = out_->tempPath().c_str();
            signals_->release();
        }
        // libsndfile writes a WAV header only where it can seek back to it; a
        // stream (standard output, a device, a FIFO) gets one with open sizes,
        // then the samples as bytes.
        if (streamable && (!out_ || out_->tempPath().empty())) {
            streamBytes_ = true;
            if (format == SoundFormat::wav) {
                const std::string header = streamingWavHeader(rate, bits);
                put(header.data(), header.size());
            }
            return;
        }
        int sfFormat = sndfileFormat(format, bits, path);
        if (format == SoundFormat::wav && wavNeedsRf64(mostFrames, bits))
            sfFormat = (sfFormat & ~SF_FORMAT_TYPEMASK) | SF_FORMAT_RF64;
        const int fd = out_ ? out_->fd() : STDOUT_FILENO;
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 2;
        info.format = sfFormat;
        file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
        if (!file_) throw ToolError(path + ": cannot write: " + sf_strerror(nullptr));
        const int container = sfFormat & SF_FORMAT_TYPEMASK;
        // Below 4 GiB an RF64 file is written as a plain WAV file on closing.
        if (container == SF_FORMAT_RF64) sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
        if (container == SF_FORMAT_WAV) wavBytesLeft_ = kWavDataLimit;
        // The peak chunk of a float WAV file carries the time of writing: the
        // same render would not give the same bytes twice.
        sf_command(file_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    }
    SoundOutput(const SoundOutput&) = delete;
    SoundOutput& operator=(const SoundOutput&) = delete;
    ~SoundOutput() {
        if (file_) sf_close(file_);
        gPendingPath = nullptr;
    }

    void write(const float* frames, size_t count) {
        static_assert(std::endian::native == std::endian::little, "streamed samples are written as they lie in memory");
        noteLevels(frames, 2 * count);
        framesWritten_ += uint64_t(count);
        const uint64_t bytes = uint64_t(count) * 2 * uint64_t(bytesPerSample(bits_));
        if (bytes > wavBytesLeft_) throw ToolError(path_ + ": the render is longer than a WAV file can hold");
        wavBytesLeft_ -= bytes;
        while (count > 0) {
            const size_t piece = std::min<size_t>(count, kLargestPass);
            const size_t samples = 2 * piece;
            sf_count_t written = sf_count_t(piece);
            switch (bits_) {
                case SampleBits::pcm16:
                    convertSamples(frames, shorts_, samples, kFullScale);
                    if (streamBytes_) put(shorts_, sizeof(int16_t) * samples);
                    else written = sf_writef_short(file_, shorts_, sf_count_t(piece));
                    break;
                case SampleBits::pcm24:
                    for (size_t i = 0; i < samples; ++i) ints_[i] = pcm24Sample(frames[i]);
                    if (streamBytes_) {
                        for (size_t i = 0; i < samples; ++i)
                            for (int b = 0; b < 3; ++b) bytes_[3 * i + size_t(b)] = uint8_t(uint32_t(ints_[i]) >> (8 * (b + 1)));
                        put(bytes_, 3 * samples);
                    } else {
                        written = sf_writef_int(file_, ints_, sf_count_t(piece));
                    }
                    break;
                case SampleBits::float32:
                    if (streamBytes_) put(frames, sizeof(float) * samples);
                    else written = sf_writef_float(file_, frames, sf_count_t(piece));
                    break;
            }
            if (written != sf_count_t(piece)) throw ToolError(path_ + ": write failed: " + sf_strerror(file_));
            frames += samples;
            count -= piece;
        }
    }

    void commit() {
        if (streamBytes_) {
            if (out_) {
                out_->commit();
                return;
            }
            if (std::fflush(stdout) != 0) throw ToolError("standard output: write failed: " + std::string(std::strerror(errno)));
            return;
        }
        const int rc = sf_close(file_);
        file_ = nullptr;
        if (rc != 0) throw ToolError(path_ + ": write failed: " + sf_error_number(rc));
        if (out_) out_->commit();
        gPendingPath = nullptr;
    }

    // What reached the conversion's limit, in the result's fields.
    const RenderResult& limits() const { return limits_; }

private:
    // The peak and the samples at the conversion's limit, four at a time: the
    // largest of the magnitudes is the same in any order, and one that is not
    // a number counts for neither, as in the one-sample comparisons.
    void noteLevels(const float* samples, size_t count) {
        using Floats = float __attribute__((vector_size(16)));
        using Words = int32_t __attribute__((vector_size(16)));
        constexpr size_t kLanes = 4;
        constexpr int32_t kMagnitude = INT32_MAX;  // all but the sign bit
        const float peakBefore = limits_.peak;
        Floats peak = {peakBefore, peakBefore, peakBefore, peakBefore};
        Words limited = {};
        const auto note = [this](size_t at) {
            if (limits_.limitedSamples++ == 0) limits_.firstLimitedSeconds = double(framesWritten_ + uint64_t(at / 2)) / rate_;
        };
        size_t i = 0;
        for (; i + kLanes <= count; i += kLanes) {
            Floats v;
            std::memcpy(&v, samples + i, sizeof v);
            v = Floats(Words(v * kFullScale) & kMagnitude);
            peak = v > peak ? v : peak;
            const Words atLimit = v >= kSampleLimit;
            // The first one found is noted with its time, the rest counted.
            if (limits_.limitedSamples == 0 && (atLimit[0] | atLimit[1] | atLimit[2] | atLimit[3]) != 0) {
                for (size_t k = 0; k < kLanes; ++k)
                    if (atLimit[k] != 0) note(i + k);
            } else {
                limited -= atLimit;
            }
        }
        for (size_t k = 0; k < kLanes; ++k) {
            limits_.peak = std::max(limits_.peak, peak[k]);
            limits_.limitedSamples += uint64_t(limited[k]);
        }
        for (; i < count; ++i) {
            const float level = std::fabs(samples[i] * kFullScale);
            if (level > limits_.peak) limits_.peak = level;
            if (reachesSampleLimit(samples[i], kFullScale)) note(i);
        }
    }

    void put(const void* bytes, size_t size) {
        if (out_) {
            out_->write(bytes, size);
            return;
        }
        if (std::fwrite(bytes, 1, size, stdout) != size)
            throw ToolError("standard output: write failed: " + std::string(std::strerror(errno)));
    }

    std::string path_;
    SampleBits bits_;
    // Neither on standard output. The signals come first: none comes between
    // making the file and naming it.
    std::optional<EndingSignals> signals_;
    std::optional<OutputFile> out_;
    double rate_;
    uint64_t framesWritten_ = 0;
    RenderResult limits_;
    SNDFILE* file_ = nullptr;
    bool streamBytes_ = false;       // WAV or raw on a stream, without libsndfile
    uint64_t wavBytesLeft_ = UINT64_MAX;  // only a plain WAV file has a limit
    int16_t shorts_[2 * kLargestPass];
    int32_t ints_[2 * kLargestPass];
    uint8_t bytes_[6 * kLargestPass];  // streamed 24-bit samples
};

// The engine's frames on their way to the output, through the rate converter
// when the output's rate is not the engine's.
class RateStage {
public:
    RateStage(SoundOutput& out, int rate) : out_(out) {
        if (rate != kSongRate) {
            converter_.emplace(kSongRate, rate, 2);
            converted_.resize(2 * kConvertedFrames);
        }
    }

    void write(const float* frames, size_t count) {
        if (!converter_) {
            out_.write(frames, count);
            return;
        }
        while (count > 0) {
            const RateConverter::Counts done = converter_->process(frames, count, converted_.data(), kConvertedFrames);
            out_.write(converted_.data(), done.output);
            frames += 2 * done.input;
            count -= done.input;
        }
    }

    void finish() {
        if (!converter_) return;
        while (const size_t n = converter_->flush(converted_.data(), kConvertedFrames)) out_.write(converted_.data(), n);
    }

private:
    static constexpr size_t kConvertedFrames = 8192;
    SoundOutput& out_;
    std::optional<RateConverter> converter_;
    std::vector<float> converted_;
};

// Writes passes on a thread of its own while the next passes render: the
// conversion and the file take the render's thread a few percent of its time,
// which the other threads would spend waiting for it. The render fills the
// free buffer next in turn and hands it over; it waits only when every buffer
// is still waiting to be written. Neither side takes a lock: the counts of
// buffers handed over and written are atomic, and the writing thread is woken
// only once several buffers wait, so that it takes a processor from the
// render's threads now and then rather than at every pass. With every core
// taken by the render's threads (which spin between the engine's runs) the
// woken writer gets a processor only when the scheduler next takes one from
// them, some milliseconds on: the buffers hold enough passes for that wait,
// which with a few only would block the render at every turn. What the
// writing throws is thrown by the next buffer or hand, or by finish.
class PassWriter {
public:
    // Passes of at most passFrames frames.
    PassWriter(std::function<void(float*, size_t)> write, size_t passFrames)
        : write_(std::move(write)),
          passSamples_(2 * passFrames),
          buffers_(std::max<uint64_t>(kMostBuffers * kPassFrames / passFrames, kFewestBuffers)),
          wakeAt_(std::max<uint64_t>(kWakeAtFrames / passFrames, 1)),
          samples_(std::make_unique_for_overwrite<float[]>(buffers_ * passSamples_)),
          counts_(std::make_unique<size_t[]>(buffers_)) {
        const HeldEndingSignals mainThreadOnly;
        thread_ = std::thread(&PassWriter::loop, this);
    }
    PassWriter(const PassWriter&) = delete;
    PassWriter& operator=(const PassWriter&) = delete;
    ~PassWriter() { stop(); }

    // The next buffer to fill, once it is free.
    float* buffer() {
        const uint64_t handed = handed_.load(std::memory_order_relaxed);
        for (uint64_t done = done_.load(std::memory_order_acquire); handed - done >= buffers_;
             done = done_.load(std::memory_order_acquire))
            done_.wait(done, std::memory_order_acquire);
        throwError();
        return buffer(handed);
    }

    // Hands over the buffer last asked for, holding count frames.
    void hand(size_t count) {
        const uint64_t handed = handed_.load(std::memory_order_relaxed);
        counts_[handed % buffers_] = count;
        handed_.store(handed + 1, std::memory_order_release);
        if (handed + 1 - done_.load(std::memory_order_acquire) >= wakeAt_) wake();
        throwError();
    }

    // Waits until every buffer handed over has been written.
    void finish() {
        stop();
        throwError();
    }

private:
    // 2 MB in all: at the render's pace on four cores, 50 to 100 ms of
    // rendering; woken once 256 KB wait.
    static constexpr uint64_t kMostBuffers = 64;  // of kPassFrames
    static constexpr uint64_t kFewestBuffers = 4;
    static constexpr uint64_t kWakeAtFrames = 8 * kPassFrames;

    float* buffer(uint64_t pass) { return samples_.get() + (pass % buffers_) * passSamples_; }

    void loop() {
        uint64_t done = 0;
        for (;;) {
            // Read before the count: a wake-up after this read ends the wait below at once.
            const uint32_t wakes = wakes_.load(std::memory_order_acquire);
            const uint64_t handed = handed_.load(std::memory_order_acquire);
            for (; done < handed; done_.store(++done, std::memory_order_release), done_.notify_one()) {
                if (failed_.load(std::memory_order_relaxed)) continue;
                try {
                    write_(buffer(done), counts_[done % buffers_]);
                } catch (...) {
                    error_ = std::current_exception();
                    failed_.store(true, std::memory_order_release);
                }
            }
            if (stopping_.load(std::memory_order_acquire) && done == handed_.load(std::memory_order_acquire)) return;
            wakes_.wait(wakes, std::memory_order_acquire);
        }
    }

    void wake() {
        wakes_.fetch_add(1, std::memory_order_acq_rel);
        wakes_.notify_one();
    }

    void stop() {
        if (!thread_.joinable()) return;
        stopping_.store(true, std::memory_order_release);
        wake();
        thread_.join();
    }

    // Once the writing has failed its error is thrown here, once.
    void throwError() {
        if (failed_.load(std::memory_order_acquire) && error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

    std::function<void(float*, size_t)> write_;
    const size_t passSamples_;
    const uint64_t buffers_;
    const uint64_t wakeAt_;  // buffers waiting
    std::unique_ptr<float[]> samples_;
    std::unique_ptr<size_t[]> counts_;
    std::atomic<uint64_t> handed_{0};  // buffers handed over, and of those written
    std::atomic<uint64_t> done_{0};
    std::atomic<uint32_t> wakes_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
    std::exception_ptr error_;  // written before failed_, read after it
    std::thread thread_;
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
    const double framesPerTickAndTempo =
        double(kTempoScale) / kTicksDivisorScale / std::max(1u, table.ticksPerQuarter);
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
        tempo = double(tempoAt(table.tempoTrack, table.tempoCount, i));
    }
    if (lastTick > at) frames += double(lastTick - at) * tempo * framesPerTickAndTempo;
    return uint64_t(frames);
}

void drawProgress(uint64_t frames, uint64_t total) {
    constexpr int kWidth = 40;
    const double part = total > 0 ? std::min(1.0, double(frames) / double(total)) : 1.0;
    const int filled = int(part * kWidth);
    std::fprintf(stderr, "\r[%.*s%*s] %6.1f s", filled, "########################################",
                 kWidth - filled, "", double(frames) / kSongRate);
    std::fflush(stderr);
}


}  // namespace

bool wavNeedsRf64(uint64_t frames, SampleBits bits) {
    return frames > kWavDataLimit / (2 * uint64_t(bytesPerSample(bits)));
}

const char* soundFormatName(SoundFormat format) {
    switch (format) {
        case SoundFormat::wav: return "wav";
        case SoundFormat::flac: return "flac";
        case SoundFormat::raw: return "raw";
    }
    return "";
}

std::string describeOutput(SoundFormat format, SampleBits bits, int rate) {
    const char* const container = format == SoundFormat::wav ? "WAV" : format == SoundFormat::flac ? "FLAC" : "raw";
    const char* const samples = bits == SampleBits::pcm16 ? "16-bit" : bits == SampleBits::pcm24 ? "24-bit" : "32-bit float";
    return std::string(container) + ", " + samples + ", " + std::to_string(rate) + " Hz";
}

uint32_t channelMaskFor(const std::vector<int>& solo, const std::vector<int>& mute) {
    uint32_t mask = solo.empty() ? kAllChannels : 0u;
    for (int c : solo) mask |= 1u << c;
    for (int c : mute) mask &= ~(1u << c);
    return mask;
}

RenderResult renderToFile(const RenderOptions& options) {
    const SoundFormat format = formatFor(options);
    sndfileFormat(format, options.bits, options.outputPath);  // refuses float FLAC before the render
    const ImageFile image = readImageFile(options.imagePath);

    // The blocks' stages on several threads: the same bytes.
    const int jobs = options.jobs > 0 ? options.jobs : std::min(idleCores(), kDefaultJobs);
    WorkerPool pool(jobs);
    SongEnd songEnd;
    // The song from its start, with the options' threads, seeds and channels.
    const auto startPlayer = [&] {
        auto p = std::make_unique<SongPlayer>();
        p->engine.setWorkSplit(pool.split());
        if (options.seed) p->engine.fixSeeds(*options.seed);
        p->engine.setHeardChannels(channelMaskFor(options.solo, options.mute));
        songEnd = SongEnd{};
        songEnd.watch(*p);
        p->open(image.bytes.data(), nullptr);
        p->play();
        return p;
    };
    auto player = startPlayer();

    const uint64_t fixedFrames =
        options.seconds ? uint64_t(std::llround(*options.seconds * kSongRate)) : 0;
    const uint64_t progressTotal = options.seconds ? fixedFrames : estimateSongFrames(player->table);
    // The estimate is good to a tick; the margin covers that and the tail.
    const uint64_t mostFrames = options.seconds ? fixedFrames : progressTotal + progressTotal / 100 + SongEnd::kLongestTail + kSongRate;
    const uint64_t mostFileFrames = mostFrames * uint64_t(options.rate) / kSongRate + 1;
    verboseNote((options.outputPath == kStandardOutput ? std::string("standard output") : options.outputPath) + ": " +
                describeOutput(format, options.bits, options.rate));
    SoundOutput out(options.outputPath, format, options.bits, options.rate, mostFileFrames);
    RateStage stage(out, options.rate);

    // At 0 dB the samples are left alone, bit for bit.
    const float gain = options.gainDb == 0.0 ? 1.0f : float(std::pow(10.0, options.gainDb / 20.0));
    const auto started = std::chrono::steady_clock::now();
    // With threads, the song renders in blocks, each pass written while the
    // next ones render.
    const uint32_t frameLength = uint32_t(player->engine.frameLength());
    std::unique_ptr<SequencedFrames> ahead;
    if (jobs > 1) ahead = std::make_unique<SequencedFrames>();
    float ownBuffer[2 * kPassFrames];
    std::optional<PassWriter> writer;
    // The gain, the conversion and the file, on the writing thread if there is one.
    const auto deliver = [&stage, gain](float* frames, size_t count) {
        if (gain != 1.0f)
            for (size_t i = 0; i < 2 * count; ++i) frames[i] *= gain;
        stage.write(frames, count);
    };
    const uint32_t blockSamples = uint32_t(kBlockFrames) * frameLength;
    if (ahead) writer.emplace(deliver, std::max(blockSamples, kPassFrames));
    uint64_t frames = 0;
    uint64_t replayed = 0;  // frames written before the render started again, not written twice
    int block = 0;
    auto lastDrawn = started;
    for (;;) {
        float* buffer = writer ? writer->buffer() : ownBuffer;
        uint32_t most = ahead ? blockSamples : kPassFrames;
        if (options.seconds) {
            if (frames >= fixedFrames) break;
            most = uint32_t(std::min<uint64_t>(most, fixedFrames - frames));
        }
        uint32_t n = 0;
        if (ahead) {
            // Whole frames, the last block's cut to the length.
            const int32_t blockFrames = player->sequenceFrames(int32_t((most - 1) / frameLength + 1), *ahead);
            if (!player->engine.renderFrames(buffer, blockFrames, ahead->events, ahead->withinCount) ||
                block++ == options.refusedBlock) {
                // The engine's state is lost: the song again from its start,
                // the classic way, up to where it stood and on to its end.
                char at[32];
                std::snprintf(at, sizeof at, "%.3f s", double(frames) / kSongRate);
                verboseNote(std::string("the engine could not render the block at ") + at +
                            " ahead (a unit ran away): rendering the song again from its start, event by event");
                player.reset();
                player = startPlayer();
                ahead.reset();
                replayed = frames;
                frames = 0;
                continue;
            }
            player->finishFrames(*ahead);
            n = std::min(uint32_t(blockFrames) * frameLength, most);
        } else {
            n = player->renderToEvent(buffer, most);
        }
        const uint32_t keep = options.seconds ? n : songEnd.scan(*player, buffer, n, frames);
        const bool done = !options.seconds && songEnd.ended();
        const uint32_t skip = uint32_t(std::min<uint64_t>(keep, replayed));
        replayed -= skip;
        if (writer) {
            if (skip > 0) std::memmove(buffer, buffer + 2 * size_t(skip), 2 * size_t(keep - skip) * sizeof(float));
            writer->hand(keep - skip);
        } else {
            deliver(buffer + 2 * size_t(skip), keep - skip);
        }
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
    if (writer) writer->finish();
    stage.finish();
    out.commit();
    if (options.progress) {
        drawProgress(frames, frames);
        std::fputc('\n', stderr);
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
    RenderResult result = out.limits();
    result.frames = frames;
    result.wallSeconds = wall.count();
    return result;
}

std::string limitWarning(const RenderResult& result) {
    if (result.limitedSamples == 0) return {};
    // Whole decibels that bring the peak under the limit.
    const double over = 20.0 * std::log10(double(result.peak) / kSampleLimit);
    const int lower = int(std::floor(over)) + 1;
    char first[32];
    std::snprintf(first, sizeof first, "%.3f", result.firstLimitedSeconds);
    return std::to_string(result.limitedSamples) + " samples reached the 16-bit conversion's limit of +-" +
           std::to_string(int(kSampleLimit)) + ", the first at " + first + " s; --gain -" + std::to_string(lower) +
           " keeps the loudest below it";
}

// A number option's check. A number that is not finite passes every range
// check (it compares false with both ends), and a count of frames made from
// it would not be a number at all: the whole test is one condition.
CLI::Validator numberIn(const char* name, bool (*inRange)(double), const std::string& range) {
    return CLI::Validator(
        [=](const std::string& text) -> std::string {
            double value = 0.0;
            try {
                value = std::stod(text);
            } catch (const std::exception&) {
                return "Value " + text + " is not a number";
            }
            if (!inRange(value)) return "Value " + text + " must be " + range;
            return {};
        },
        name, name);
}

void addNoiseAndChannelOptions(CLI::App& cmd, std::optional<uint32_t>& seed, std::vector<int>& solo,
                               std::vector<int>& mute) {
    cmd.add_option("--seed", seed, "Fixed seed for the noise and sample-and-hold generators");
    cmd.add_option("--solo", solo, "Channels (0 to 15) heard alone, e.g. --solo 2,5")
        ->delimiter(',')
        ->check(CLI::Range(0, kTrackChannels - 1));
    cmd.add_option("--mute", mute, "Channels (0 to 15) not heard, e.g. --mute 9")
        ->delimiter(',')
        ->check(CLI::Range(0, kTrackChannels - 1));
}

namespace {


}  // namespace

void addRenderCommand(CLI::App& app) {
    auto options = std::make_shared<RenderOptions>();
    CLI::App* cmd = app.add_subcommand("render", "Render a song image to a WAV, FLAC or raw file, or to standard output (stereo, 44100 Hz unless --rate)");
    cmd->add_option("IMAGE", options->imagePath, "Song image file, or a song.toml to pack in memory")->required();
    cmd->add_option("-o,--output", options->outputPath, "Output file (.wav, .flac or .raw), or - for standard output")
        ->required();
    // Taken as names and turned into the options' values in the callback.
    auto names = std::make_shared<std::pair<std::string, std::string>>();
    cmd->add_option("--format", names->first, "wav, flac or raw, for a name without its extension or for -")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"wav", "flac", "raw"}, CLI::ignore_case));
    CLI::Option* bits =
        cmd->add_option("--bits", names->second, "Sample type: 16, 24 or 32f (float; not in FLAC); default 16")
            ->type_name("BITS")
            ->check(CLI::IsMember({"16", "24", "32f"}, CLI::ignore_case));
    cmd->add_flag_callback(
           "--float", [options] { options->bits = SampleBits::float32; }, "The same as --bits 32f")
        ->excludes(bits);
    cmd->add_option("--seconds", options->seconds, "Length in seconds (default: until the song has died away)")
        ->check(numberIn("SECONDS", [](double v) { return v > 0.0 && v <= kMaxSeconds; },
                         "above 0 and at most " + std::to_string(int(kMaxSeconds))));
    cmd->add_option("--gain", options->gainDb, "Gain in dB before the conversion to the file's samples (default 0)")
        ->check(numberIn("DB", [](double v) { return v >= -kMaxGainDb && v <= kMaxGainDb; },
                         "between -" + std::to_string(int(kMaxGainDb)) + " and " + std::to_string(int(kMaxGainDb)) + " dB"));
    cmd->add_option("--rate", options->rate, "Sample rate of the file in Hz, converted from the engine's 44100")
        ->check(CLI::Range(kLowestRate, kHighestRate));
    addNoiseAndChannelOptions(*cmd, options->seed, options->solo, options->mute);
    cmd->add_option("--jobs", options->jobs, "Threads rendering (default: the idle cores, at most 8); the same bytes with any")
        ->check(CLI::Range(1, kMaxJobs));
    cmd->callback([options, names] {
        const std::string format = CLI::detail::to_lower(names->first), bitsName = CLI::detail::to_lower(names->second);
        if (!format.empty())
            options->format = format == "wav" ? SoundFormat::wav : format == "flac" ? SoundFormat::flac : SoundFormat::raw;
        if (!bitsName.empty())
            options->bits = bitsName == "16" ? SampleBits::pcm16 : bitsName == "24" ? SampleBits::pcm24 : SampleBits::float32;
        options->progress = toolVerbosity != Verbosity::quiet && isatty(STDERR_FILENO) != 0;
        const RenderResult r = renderToFile(*options);
        const std::string limited = limitWarning(r);
        if (!limited.empty()) std::fprintf(stderr, "tunepack: %s: warning: %s\n", options->outputPath.c_str(), limited.c_str());
        if (toolVerbosity == Verbosity::quiet) return;
        const double seconds = double(r.frames) / kSongRate;
        // Beside a sound on standard output, the summary goes to stderr.
        const bool streamed = options->outputPath == kStandardOutput;
        std::fprintf(streamed ? stderr : stdout, "%s: %.3f s rendered in %.3f s (%.1f x real time)\n",
                     streamed ? "standard output" : options->outputPath.c_str(), seconds, r.wallSeconds,
                     r.wallSeconds > 0 ? seconds / r.wallSeconds : 0.0);
    });
}
