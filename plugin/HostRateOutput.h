// The engine's 44100 Hz sound at a host's other sample rate. The engine is
// rendered up to the frame each event falls on, converted in pieces of
// kPiece frames, and handed out a fixed latency behind, so that every event
// keeps its place and the host always gets whole blocks.
//
// Threads: open allocates (host's instantiation thread); advance and emit run
// on the audio thread and neither allocate nor lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "resample/RateConverter.h"

class EngineFront;

struct HostRateOutput {
    static constexpr size_t kPiece = 128;

    // Throws std::runtime_error when the converter refuses the rate.
    void open(int engineRate, double hostRate);

    // The engine frame that a host frame (counted from the start) falls on.
    uint64_t engineFrameAt(uint64_t hostFrame) const;
    // Renders the engine up to engine frame upTo (from the start).
    void advance(EngineFront& engine, uint64_t upTo);
    // The next count host frames, planar.
    void emit(float* left, float* right, uint32_t count);

    // Host frames between an event and its sound: the most the converter's
    // output falls behind its input, plus a piece.
    uint32_t latencyFrames = 0;
    uint64_t engineFrames = 0;  // rendered since the start
    // Host frames that found the output empty; stays 0 while the latency holds.
    uint64_t shortFrames = 0;

private:
    void convertPiece();

    std::unique_ptr<RateConverter> converter_;
    double ratio_ = 1.0;  // host frames per engine frame
    std::vector<float> piece_;
    size_t pieceFill_ = 0;
    uint64_t toDrop_ = 0;  // converted frames of the priming still to come
    std::vector<float> fifo_;  // converted frames, interleaved
    size_t fifoBegin_ = 0;
    size_t fifoEnd_ = 0;
};
