#include "plugin/HostRateOutput.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "synth/SynthEngine.h"

namespace {
constexpr size_t kChannels = 2;
// Room for the converter's bursts beyond the rate ratio (up to a few
// thousand frames at once) on top of the latency.
constexpr size_t kBurstRoom = 32768;

// The most host frames by which a converter fed pieces of n frames of sound
// falls behind the frames the host has asked for, over a second of sound: a
// fresh converter of the same setting on silence, which lags as any sound
// would.
uint32_t measureLag(int engineRate, double hostRate, size_t n) {
    RateConverter probe(engineRate, hostRate, kChannels);
    const double ratio = hostRate / engineRate;
    const std::vector<float> silence(kChannels * n, 0.0f);
    std::vector<float> out(kChannels * kBurstRoom);
    double lag = 0.0;
    uint64_t produced = 0;
    for (uint64_t m = 0; m * n < uint64_t(engineRate); ++m) {
        // Before piece m is complete the host may ask for up to the frames
        // of m + 1 pieces.
        lag = std::max(lag, double((m + 1) * n) * ratio - double(produced));
        size_t taken = 0;
        while (taken < n) {
            const RateConverter::Counts c = probe.process(silence.data(), n - taken, out.data(), kBurstRoom);
            taken += c.input;
            produced += c.output;
        }
    }
    return uint32_t(std::ceil(lag)) + 1;
}
}  // namespace

void HostRateOutput::open(int engineRate, double hostRate) {
    ratio_ = hostRate / engineRate;
    latencyFrames = measureLag(engineRate, hostRate, kPiece);
    converter_ = std::make_unique<RateConverter>(engineRate, hostRate, kChannels);
    piece_.assign(kChannels * kPiece, 0.0f);
    pieceFill_ = 0;
    fifo_.assign(kChannels * (latencyFrames + kBurstRoom), 0.0f);
    // The latency's worth of silence goes out first.
    fifoBegin_ = 0;
    fifoEnd_ = latencyFrames;
    engineFrames = 0;
    shortFrames = 0;
}

uint64_t HostRateOutput::engineFrameAt(uint64_t hostFrame) const {
    // Exact for whole rates: the product is a whole number below 2^53 for
    // weeks of sound, and the quotient lies at least 1 / rate from the next
    // whole number when it is not one itself.
    return uint64_t(double(hostFrame) / ratio_);
}

void HostRateOutput::convertPiece() {
    const size_t capacity = fifo_.size() / kChannels;
    if (capacity - fifoEnd_ < kBurstRoom / 2) {
        std::memmove(fifo_.data(), fifo_.data() + kChannels * fifoBegin_,
                     kChannels * (fifoEnd_ - fifoBegin_) * sizeof(float));
        fifoEnd_ -= fifoBegin_;
        fifoBegin_ = 0;
    }
    const RateConverter::Counts c =
        converter_->process(piece_.data(), pieceFill_, fifo_.data() + kChannels * fifoEnd_, capacity - fifoEnd_);
    fifoEnd_ += c.output;
    // Input the converter left (its output was full) waits for the next piece.
    std::memmove(piece_.data(), piece_.data() + kChannels * c.input, kChannels * (pieceFill_ - c.input) * sizeof(float));
    pieceFill_ -= c.input;
}

void HostRateOutput::advance(SynthEngine& engine, uint64_t upTo) {
    while (engineFrames < upTo) {
        const uint32_t n = uint32_t(std::min<uint64_t>(upTo - engineFrames, kPiece - pieceFill_));
        engine.render(piece_.data() + kChannels * pieceFill_, n, nullptr, 0);
        pieceFill_ += n;
        engineFrames += n;
        if (pieceFill_ == kPiece) convertPiece();
    }
}

void HostRateOutput::emit(float* left, float* right, uint32_t count) {
    const size_t ready = std::min<size_t>(count, fifoEnd_ - fifoBegin_);
    const float* src = fifo_.data() + kChannels * fifoBegin_;
    for (size_t i = 0; i < ready; ++i) {
        left[i] = src[kChannels * i];
        right[i] = src[kChannels * i + 1];
    }
    fifoBegin_ += ready;
    std::fill(left + ready, left + count, 0.0f);
    std::fill(right + ready, right + count, 0.0f);
    shortFrames += count - ready;
}
