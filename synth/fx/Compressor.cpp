#include "synth/fx/Compressor.h"

#include <algorithm>
#include <iterator>
#include <bit>
#include <cmath>

#include "synth/Dsp.h"

namespace {
constexpr float kPeakDecay = 0.9998f;               // per sample: half after about 3466
constexpr float kInvSqrtRingLength = 0.011048543f;  // 1 / sqrt(8192)
constexpr int32_t kRingMask = kCompressorRingPairs - 1;
constexpr int32_t kMaxLookahead = kCompressorLinePairs - 1;
constexpr float kSamplesPerMs = 44.1f;  // whatever the sample rate
constexpr uint32_t kOneBits = 0x3F800000u;

// Detector inputs are held to a finite range: a magnitude beyond it (an
// infinity, or NaN) would stick in the peak follower or turn the running sum
// into inf - inf. Nothing audible comes near either bound; the square's bound
// keeps a sum of 8192 of them finite.
constexpr float kMaxMagnitude = 1.0e30f;
constexpr float kMaxSquare = 1.0e34f;

float boundedMagnitude(float x) {
    const float a = std::fabs(x);
    return a <= kMaxMagnitude ? a : kMaxMagnitude;
}
float boundedSquare(float x) {
    const float q = x * x;
    return q <= kMaxSquare ? q : kMaxSquare;
}
// Rounding in the running sum can leave it a little below zero once loud input
// has given way to silence; such a sum reads as zero.
float rmsOf(float sum) { return std::sqrt(sum > 0.0f ? sum : 0.0f) * kInvSqrtRingLength; }
}  // namespace

void Compressor::init() {
    mode = (mode & ~0xFF) | 2;
    memo = {};
}

void Compressor::clear() {
    linePos = 0;
    ringPos = 0;
    gainLeft = gainRight = 1.0f;
    peakLeft = peakRight = 0.0f;
    sumLeft = sumRight = 0.0f;
    std::fill(std::begin(line), std::end(line), 0.0f);
    std::fill(std::begin(ring), std::end(ring), 0.0f);
}

void Compressor::setParams(const float* p, const RateConstants&) {
    // The same parameters give the same mode, so nothing would be reset either.
    if (memo.same(p)) return;
    const int32_t m = ((dsp::roundToInt(p[0]) - 1) & 5) + 2 * dsp::roundToInt(p[1]);
    mode = m;
    if (m != lastMode) {
        lastMode = m;
        peakLeft = peakRight = 0.0f;
        sumLeft = sumRight = 0.0f;
        std::fill(std::begin(ring), std::end(ring), 0.0f);
        gainLeft = gainRight = 1.0f;
    }
    const bool makeUp = dsp::roundToInt(p[2]) != 0;
    // A look-ahead longer than the line is held at the line's last position.
    lookahead = std::min(dsp::roundToInt(p[3] * kSamplesPerMs), kMaxLookahead);
    const float threshold = 8.0f * dsp::tenOctaves(p[4]);
    invThreshold = 1.0f / threshold;
    outGain = (makeUp ? 1.0f : threshold) * dsp::pow2((p[8] - 64.0f) / 16.0f);
    ratio = p[5] / 128.0f;
    attack = dsp::pow2(-12.0f * p[6] / 128.0f);
    release = dsp::pow2(-16.0f * p[7] / 128.0f);
}

void Compressor::detect(const float* buffer, int n, float* levels) {
    switch (mode & 3) {
    case PeakLinked:
        for (int i = 0; i < n; ++i) {
            const float m = (buffer[2 * i] + buffer[2 * i + 1]) * 0.5f;
            peakLeft = std::max(peakLeft * kPeakDecay, boundedMagnitude(m));
            levels[2 * i] = levels[2 * i + 1] = peakLeft * invThreshold;
        }
        break;
    case RmsLinked:
        for (int i = 0; i < n; ++i) {
            sumLeft -= ring[ringPos];
            const float q = boundedSquare((buffer[2 * i] + buffer[2 * i + 1]) * 0.5f);
            sumLeft += q;
            ring[ringPos] = q;
            levels[2 * i] = levels[2 * i + 1] = rmsOf(sumLeft) * invThreshold;
            ringPos = (ringPos + 1) & kRingMask;
        }
        break;
    case PeakPerSide:
        for (int i = 0; i < n; ++i) {
            peakLeft = std::max(peakLeft * kPeakDecay, boundedMagnitude(buffer[2 * i]));
            peakRight = std::max(peakRight * kPeakDecay, boundedMagnitude(buffer[2 * i + 1]));
            levels[2 * i] = peakLeft * invThreshold;
            levels[2 * i + 1] = peakRight * invThreshold;
        }
        break;
    case RmsPerSide:
        for (int i = 0; i < n; ++i) {
            float* pair = ring + 2 * ringPos;
            sumLeft -= pair[0];
            sumRight -= pair[1];
            const float qL = boundedSquare(buffer[2 * i]);
            const float qR = boundedSquare(buffer[2 * i + 1]);
            sumLeft += qL;
            sumRight += qR;
            pair[0] = qL;
            pair[1] = qR;
            levels[2 * i] = rmsOf(sumLeft) * invThreshold;
            levels[2 * i + 1] = rmsOf(sumRight) * invThreshold;
            ringPos = (ringPos + 1) & kRingMask;
        }
        break;
    }
}

int32_t Compressor::applyGain(float* buffer, int n, const float* levels, int side, float& gain) {
    int32_t pos = linePos;
    float g = gain;
    for (int i = 0; i < n; ++i) {
        float& x = buffer[2 * i + side];
        float& slot = line[2 * pos + side];
        const float d = slot * outGain;
        slot = x * invThreshold;
        pos = pos + 1 > lookahead ? 0 : pos + 1;
        const float v = levels[2 * i + side];
        // Compared as bit patterns: for the non-negative levels the detector
        // gives, the same as v < 1.
        const float target =
            std::bit_cast<uint32_t>(v) < kOneBits ? 1.0f : 1.0f / (1.0f + (v - 1.0f) * ratio);
        const float coefficient = target < g ? attack : release;
        g = g + (target - g) * coefficient;
        x = d * g;
    }
    gain = g;
    return pos;
}

void Compressor::render(float* buffer, int n, float* scratch) {
    if (mode & Bypass) return;
    detect(buffer, n, scratch);
    applyGain(buffer, n, scratch, 0, gainLeft);
    linePos = applyGain(buffer, n, scratch, 1, gainRight);
}
