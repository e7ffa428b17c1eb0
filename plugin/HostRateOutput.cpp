#include "plugin/HostRateOutput.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "synth/EngineFront.h"

namespace {
constexpr size_t kChannels = 2;
// Room for the converter's bursts beyond the rate ratio (up to a few
// thousand frames at once) on top of the latency.
constexpr size_t kBurstRoom = 32768;

}  // namespace

void HostRateOutput::open(int engineRate, double hostRate) {
    ratio_ = hostRate / engineRate;
    converter_ = std::make_unique<RateConverter>(engineRate, hostRate, kChannels);
    piece_.assign(kChannels * kPiece, 0.0f);
    fifo_.assign(kChannels * kBurstRoom, 0.0f);

    // One second of silence first, in pieces as the sound will come: libsoxr
    // grows its buffers now rather than on the audio thread, and the lag it
    // shows over the second half of it is the lag it keeps from then on.
    // The second gives hostRate frames out (the rate is whole), which are
    // silence and dropped, so that the sound keeps its place.
    double lag = 0.0;
    uint64_t produced = 0;
    const uint64_t silence = uint64_t(engineRate);
    for (uint64_t fed = 0; fed < silence;) {
        const size_t n = size_t(std::min<uint64_t>(kPiece, silence - fed));
        if (2 * fed >= silence) lag = std::max(lag, double(fed + kPiece) * ratio_ - double(produced));
        size_t taken = 0;
        while (taken < n) {
            const RateConverter::Counts c = converter_->process(piece_.data(), n - taken, fifo_.data(), kBurstRoom);
            taken += c.input;
            produced += c.output;
        }
        fed += n;
    }
    toDrop_ = uint64_t(hostRate) - produced;
    latencyFrames = uint32_t(std::ceil(lag)) + 1;

    fifo_.assign(kChannels * (latencyFrames + kBurstRoom), 0.0f);
    // The latency's worth of silence goes out first.
    fifoBegin_ = 0;
    fifoEnd_ = latencyFrames;
    pieceFill_ = 0;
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
    float* out = fifo_.data() + kChannels * fifoEnd_;
    const RateConverter::Counts c = converter_->process(piece_.data(), pieceFill_, out, capacity - fifoEnd_);
    // The tail of the priming silence.
    const size_t dropped = size_t(std::min<uint64_t>(toDrop_, c.output));
    toDrop_ -= dropped;
    std::memmove(out, out + kChannels * dropped, kChannels * (c.output - dropped) * sizeof(float));
    fifoEnd_ += c.output - dropped;
    // Input the converter left (its output was full) waits for the next piece.
    std::memmove(piece_.data(), piece_.data() + kChannels * c.input, kChannels * (pieceFill_ - c.input) * sizeof(float));
    pieceFill_ -= c.input;
}

void HostRateOutput::advance(EngineFront& engine, uint64_t upTo) {
    while (engineFrames < upTo) {
        const uint32_t n = uint32_t(std::min<uint64_t>(upTo - engineFrames, kPiece - pieceFill_));
        engine.render(piece_.data() + kChannels * pieceFill_, n);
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
