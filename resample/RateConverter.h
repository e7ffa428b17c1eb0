// Sample-rate conversion of interleaved float audio, streamed block by block
// through libsoxr: the one place that says how Tunepack converts rates.
#pragma once

#include <cstddef>

struct soxr;

class RateConverter {
public:
    // Throws std::runtime_error if libsoxr refuses the rates or the channel
    // count. Allocates: make it before the audio starts.
    RateConverter(double inputRate, double outputRate, unsigned channels);
    ~RateConverter();
    RateConverter(const RateConverter&) = delete;
    RateConverter& operator=(const RateConverter&) = delete;

    struct Counts {
        size_t input = 0;   // frames taken from the input
        size_t output = 0;  // frames written to the output
    };

    // Takes interleaved input frames and writes the converted frames ready so
    // far, at most `outputCapacity`. The output comes in bursts of up to a few
    // thousand frames beyond the rate ratio; once the output is full the rest
    // of the input is left untaken, to be given again. Never locks; libsoxr
    // grows its buffers during the first blocks of a stream, so a real-time
    // caller runs some silence through it before the audio starts.
    Counts process(const float* input, size_t inputFrames, float* output, size_t outputCapacity);

    // Ends the input and writes the rest of the converted signal, at most
    // `outputCapacity` frames; call until it returns 0.
    size_t flush(float* output, size_t outputCapacity);

    // Frames of output by which the converted signal lags its input at the
    // moment: what a plugin reports as its latency.
    double latencyFrames() const;

private:
    Counts run(const float* input, size_t inputFrames, float* output, size_t outputCapacity);

    soxr* soxr_ = nullptr;
};
