// Stereo feed-forward compressor/limiter with look-ahead: peak or RMS
// detection, linked or per side, and per-side gain smoothing.
#pragma once

#include <cstdint>

#include "synth/Dsp.h"
#include "synth/RateConstants.h"

constexpr int kCompressorParamCount = 9;
constexpr int kCompressorLinePairs = 5700;
constexpr int kCompressorRingPairs = 8192;

struct Compressor {
    // Bit 2: bypass. Bits 0 and 1: detector (0 peak linked, 1 RMS linked,
    // 2 peak per side, 3 RMS per side).
    enum : int32_t { PeakLinked = 0, RmsLinked = 1, PeakPerSide = 2, RmsPerSide = 3, Bypass = 4 };

    int32_t mode = 0;
    int32_t lastMode = 0;      // the mode the detector state was last reset for
    float invThreshold = 0.0f;
    float ratio = 0.0f;        // 0 no compression, 1 limiting
    float outGain = 0.0f;
    float attack = 0.0f;       // smoothing while the gain falls
    float release = 0.0f;      // smoothing while the gain rises or holds
    int32_t lookahead = 0;     // the line cycles through positions 0 to lookahead
    int32_t linePos = 0;
    float gainLeft = 0.0f;
    float gainRight = 0.0f;
    float peakLeft = 0.0f;     // the linked signal's peak in linked peak mode
    float peakRight = 0.0f;
    int32_t ringPos = 0;
    float sumLeft = 0.0f;      // the linked signal's sum in linked RMS mode
    float sumRight = 0.0f;
    float line[2 * kCompressorLinePairs];  // input x invThreshold, left/right pairs
    float ring[2 * kCompressorRingPairs];  // squares; the linked mode uses the first half as one ring
    dsp::ParamMemo<kCompressorParamCount> memo;  // the parameters of the last setParams

    void init();
    // Forgets the signal: the line, the detector and the gains, not the parameters.
    void clear();
    // p: detector, stereo detection, make-up, look-ahead (ms), threshold,
    // ratio, attack, release, output level.
    void setParams(const float* p, const RateConstants& rc);
    // In place on n interleaved stereo frames; scratch holds 2n floats.
    void render(float* buffer, int n, float* scratch);
    // render on count units at once, each on its own buffer and scratch: the
    // gain smoothing of all of them runs side by side in vector lanes.
    static void renderSideBySide(Compressor* const* units, float* const* buffers, float* const* scratch, int count,
                                 int n);

private:
    // Each frame's detector level into levels, one per side or in linked
    // modes one per frame (in RMS modes the running sums, which
    // levelsToTargets turns into levels) ...
    void detect(const float* buffer, int n, float* levels);
    // In linked RMS mode the ring's outgoing squares into levels[0, n) and
    // the incoming into levels[n, 2n), for the running sums (which may run
    // side by side with other units'), then the incoming into the ring.
    void rmsLinkedSquares(const float* buffer, int n, float* levels) const;
    void rmsLinkedRing(int n, const float* levels);
    // ... then the gain each side heads for, in place ...
    void levelsToTargets(float* levels, int n) const;
    // ... and after the smoothing has turned those into gains, the delayed
    // input through them, from the stored line position.
    void applyGain(float* buffer, int n, const float* gains);
};
