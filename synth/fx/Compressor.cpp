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
    // The state in locals: the stores into levels and the ring could
    // otherwise reach the record.
    const float scale = invThreshold;
    int32_t pos = ringPos;
    float sl = sumLeft, sr = sumRight, pl = peakLeft, pr = peakRight;
    switch (mode & 3) {
    case PeakLinked:
        for (int i = 0; i < n; ++i) {
            const float m = (buffer[2 * i] + buffer[2 * i + 1]) * 0.5f;
            pl = std::max(pl * kPeakDecay, boundedMagnitude(m));
            levels[2 * i] = levels[2 * i + 1] = pl * scale;
        }
        break;
    case RmsLinked:
        for (int i = 0; i < n; ++i) {
            sl -= ring[pos];
            const float q = boundedSquare((buffer[2 * i] + buffer[2 * i + 1]) * 0.5f);
            sl += q;
            ring[pos] = q;
            levels[2 * i] = levels[2 * i + 1] = rmsOf(sl) * scale;
            pos = (pos + 1) & kRingMask;
        }
        break;
    case PeakPerSide:
        for (int i = 0; i < n; ++i) {
            pl = std::max(pl * kPeakDecay, boundedMagnitude(buffer[2 * i]));
            pr = std::max(pr * kPeakDecay, boundedMagnitude(buffer[2 * i + 1]));
            levels[2 * i] = pl * scale;
            levels[2 * i + 1] = pr * scale;
        }
        break;
    case RmsPerSide:
        for (int i = 0; i < n; ++i) {
            float* pair = ring + 2 * pos;
            sl -= pair[0];
            sr -= pair[1];
            const float qL = boundedSquare(buffer[2 * i]);
            const float qR = boundedSquare(buffer[2 * i + 1]);
            sl += qL;
            sr += qR;
            pair[0] = qL;
            pair[1] = qR;
            levels[2 * i] = rmsOf(sl) * scale;
            levels[2 * i + 1] = rmsOf(sr) * scale;
            pos = (pos + 1) & kRingMask;
        }
        break;
    }
    ringPos = pos;
    sumLeft = sl;
    sumRight = sr;
    peakLeft = pl;
    peakRight = pr;
}

namespace {
// The target gain for a detector level: 1 below the threshold, otherwise
// 1 / (1 + (v - 1) ratio). Compared as bit patterns: for the non-negative
// levels the detector gives, the same as v < 1.
inline float targetGain(float v, float ratio) {
    return std::bit_cast<uint32_t>(v) < kOneBits ? 1.0f : 1.0f / (1.0f + (v - 1.0f) * ratio);
}
}  // namespace

void Compressor::applyGain(float* buffer, int n, const float* levels) {
    int32_t pos = linePos;
    float gl = gainLeft, gr = gainRight;
    const float up = release, down = attack, amount = ratio, in = invThreshold, out = outGain;
    const int32_t last = lookahead;
    for (int i = 0; i < n; ++i) {
        float* x = buffer + 2 * i;
        float* slot = line + 2 * pos;
        const float dl = slot[0] * out;
        const float dr = slot[1] * out;
        slot[0] = x[0] * in;
        slot[1] = x[1] * in;
        pos = pos + 1 > last ? 0 : pos + 1;
        const float tl = targetGain(levels[2 * i], amount);
        const float tr = targetGain(levels[2 * i + 1], amount);
        gl = gl + (tl - gl) * (tl < gl ? down : up);
        gr = gr + (tr - gr) * (tr < gr ? down : up);
        x[0] = dl * gl;
        x[1] = dr * gr;
    }
    gainLeft = gl;
    gainRight = gr;
    linePos = pos;
}

void Compressor::render(float* buffer, int n, float* scratch) {
    if (mode & Bypass) return;
    detect(buffer, n, scratch);
    applyGain(buffer, n, scratch);
}
