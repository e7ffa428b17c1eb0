#include "synth/fx/Compressor.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <cmath>
#include <emmintrin.h>
#include <xmmintrin.h>

#include "synth/CpuFeatures.h"
#include "synth/Dsp.h"
#include "synth/fx/CompressorKernels.h"

namespace {
constexpr float kPeakDecay = 0.9998f;               // per sample: half after about 3466
constexpr float kInvSqrtRingLength = 0.011048543f;  // 1 / sqrt(8192)
constexpr int32_t kRingMask = kCompressorRingPairs - 1;
constexpr int32_t kMaxLookahead = kCompressorLinePairs - 1;
constexpr float kSamplesPerMs = 44.1f;  // whatever the sample rate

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
            levels[i] = pl * scale;
        }
        break;
    case RmsLinked:
        for (int i = 0; i < n; ++i) {
            sl -= ring[pos];
            const float q = boundedSquare((buffer[2 * i] + buffer[2 * i + 1]) * 0.5f);
            sl += q;
            ring[pos] = q;
            levels[i] = sl;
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
            levels[2 * i] = sl;
            levels[2 * i + 1] = sr;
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
using Lanes = __m128;
constexpr int kWidth = 4;

inline Lanes loadLanes(const float* x) { return _mm_loadu_ps(x); }
inline void storeLanes(float* x, Lanes v) { _mm_storeu_ps(x, v); }
inline Lanes select(Lanes mask, Lanes ifSet, Lanes ifClear) {
    return _mm_or_ps(_mm_and_ps(mask, ifSet), _mm_andnot_ps(mask, ifClear));
}

}  // namespace

void Compressor::levelsToTargets(float* levels, int n) const {
    const bool rms = (mode & 1) != 0;
    const bool linked = (mode & 2) == 0;
    (cpu::hasAvx2() ? avx2::targetGains : sse2::targetGains)(levels, linked ? n : 2 * n, rms, kInvSqrtRingLength,
                                                            invThreshold, ratio);
    if (!linked) return;
    // Both sides take the linked target: spread from the end, where each
    // frame's pair lies beyond every target still to be read.
    int k = n;
    for (; k % kWidth != 0; --k) levels[2 * k - 2] = levels[2 * k - 1] = levels[k - 1];
    for (k -= kWidth; k >= 0; k -= kWidth) {
        const Lanes t = loadLanes(levels + k);
        storeLanes(levels + 2 * k + kWidth, _mm_unpackhi_ps(t, t));
        storeLanes(levels + 2 * k, _mm_unpacklo_ps(t, t));
    }
}

namespace {
// The gain smoothing of several units side by side: register r holds units
// 2r and 2r + 1, the left and right side of each; with Half the last
// register holds one unit in its low two lanes. Every lane does what one
// side's scalar step g = g + (t - g) (t < g ? attack : release) does, on the
// targets in place.
template <int Registers, bool Half>
void smoothGains(Compressor* const* units, float* const* targets, int n) {
    constexpr int kUnits = 2 * Registers - int(Half);
    auto pairOf = [&](auto field) {
        Lanes lanes[Registers];
        for (int r = 0; r < Registers; ++r) {
            const Compressor& a = *units[2 * r];
            const Compressor& b = *units[std::min(2 * r + 1, kUnits - 1)];
            lanes[r] = _mm_setr_ps(field(a, 0), field(a, 1), field(b, 0), field(b, 1));
        }
        return std::to_array(lanes);
    };
    const auto down = pairOf([](const Compressor& c, int) { return c.attack; });
    const auto up = pairOf([](const Compressor& c, int) { return c.release; });
    auto g = pairOf([](const Compressor& c, int side) { return side == 0 ? c.gainLeft : c.gainRight; });
    for (int i = 0; i < n; ++i) {
#pragma GCC unroll 4
        for (int r = 0; r < Registers; ++r) {
            float* a = targets[2 * r] + 2 * i;
            const bool half = Half && r == Registers - 1;
            float* b = half ? nullptr : targets[2 * r + 1] + 2 * i;
            const __m128 low = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(a)));
            const Lanes t = half ? low : _mm_loadh_pi(low, reinterpret_cast<const __m64*>(b));
            g[size_t(r)] = _mm_add_ps(g[size_t(r)], _mm_mul_ps(_mm_sub_ps(t, g[size_t(r)]),
                                                               select(_mm_cmplt_ps(t, g[size_t(r)]), down[size_t(r)], up[size_t(r)])));
            _mm_storel_pi(reinterpret_cast<__m64*>(a), g[size_t(r)]);
            if (!half) _mm_storeh_pi(reinterpret_cast<__m64*>(b), g[size_t(r)]);
        }
    }
    for (int r = 0; r < Registers; ++r) {
        alignas(16) float lanes[kWidth];
        _mm_store_ps(lanes, g[size_t(r)]);
        units[2 * r]->gainLeft = lanes[0];
        units[2 * r]->gainRight = lanes[1];
        if (Half && r == Registers - 1) continue;
        units[2 * r + 1]->gainLeft = lanes[2];
        units[2 * r + 1]->gainRight = lanes[3];
    }
}

constexpr int kMaxSideBySide = 8;
constexpr int kChunk = 128;  // frames of one pass; longer calls go in chunks
constexpr int kMinRmsSideBySide = 2;  // linked RMS detectors that go side by side
using SmoothKernel = void (*)(Compressor* const*, float* const*, int);
constexpr SmoothKernel kSmoothKernels[kMaxSideBySide] = {
    smoothGains<1, true>, smoothGains<1, false>, smoothGains<2, true>, smoothGains<2, false>,
    smoothGains<3, true>, smoothGains<3, false>, smoothGains<4, true>, smoothGains<4, false>,
};
}  // namespace

void Compressor::applyGain(float* buffer, int n, const float* gains) {
    // The line holds pairs at positions 0 to lookahead; within a stretch that
    // ends where it wraps, each frame reads its pair before writing it and
    // no two frames share one, so the stretch goes four floats at a time.
    // A position beyond a look-ahead that has just been shortened takes one
    // frame and wraps.
    int32_t pos = linePos;
    const int32_t length = lookahead + 1;
    const float in = invThreshold, out = outGain;
    const auto delayThrough = cpu::hasAvx2() ? avx2::delayThroughGains : sse2::delayThroughGains;
    for (int done = 0; done < n;) {
        const int run = pos < length ? std::min(n - done, int(length - pos)) : 1;
        float* x = buffer + 2 * done;
        float* slot = line + 2 * pos;
        delayThrough(x, slot, gains + 2 * done, 2 * run, in, out);
        done += run;
        pos += run;
        if (pos >= length) pos = 0;
    }
    linePos = pos;
}

void Compressor::render(float* buffer, int n, float* scratch) {
    Compressor* self = this;
    renderSideBySide(&self, &buffer, &scratch, 1, n);
}

namespace {
// The running sums of linked RMS detectors side by side, four to a register:
// each unit's levels hold the ring's outgoing squares in [0, n) and the
// incoming ones in [n, 2n); every lane does sum = (sum - outgoing) +
// incoming, sample after sample, and its sums replace the outgoing squares.
// Four samples of four units are turned by a transpose into four samples of
// one register each, and back.
void sumsSideBySide(Compressor* const* units, float* const* levels, int count, int n) {
    constexpr int kBlock = 4;
    alignas(16) float idle[2 * kChunk] = {};  // the lanes no unit fills
    for (int first = 0; first < count; first += kWidth) {
        float* lanes[kWidth];
        float sums[kWidth];
        for (int u = 0; u < kWidth; ++u) {
            const bool real = first + u < count;
            lanes[u] = real ? levels[first + u] : idle;
            sums[u] = real ? units[first + u]->sumLeft : 0.0f;
        }
        Lanes sum = _mm_loadu_ps(sums);
        int i = 0;
        for (; i + kBlock <= n; i += kBlock) {
            Lanes out[kWidth], in[kWidth];
            for (int u = 0; u < kWidth; ++u) {
                out[u] = loadLanes(lanes[u] + i);
                in[u] = loadLanes(lanes[u] + n + i);
            }
            _MM_TRANSPOSE4_PS(out[0], out[1], out[2], out[3]);
            _MM_TRANSPOSE4_PS(in[0], in[1], in[2], in[3]);
            for (int t = 0; t < kBlock; ++t) {
                sum = _mm_add_ps(_mm_sub_ps(sum, out[t]), in[t]);
                out[t] = sum;
            }
            _MM_TRANSPOSE4_PS(out[0], out[1], out[2], out[3]);
            for (int u = 0; u < kWidth; ++u) storeLanes(lanes[u] + i, out[u]);
        }
        _mm_storeu_ps(sums, sum);
        for (; i < n; ++i)
            for (int u = 0; u < kWidth; ++u) {
                sums[u] = (sums[u] - lanes[u][i]) + lanes[u][n + i];
                lanes[u][i] = sums[u];
            }
        for (int u = 0; u < kWidth && first + u < count; ++u) units[first + u]->sumLeft = sums[u];
    }
}
}  // namespace

void Compressor::rmsLinkedSquares(const float* buffer, int n, float* levels) const {
    const int first = std::min(n, kCompressorRingPairs - ringPos);
    std::copy(ring + ringPos, ring + ringPos + first, levels);
    std::copy(ring, ring + (n - first), levels + first);
    float* squares = levels + n;
    const Lanes half = _mm_set1_ps(0.5f), bound = _mm_set1_ps(kMaxSquare);
    int i = 0;
    for (; i + kWidth <= n; i += kWidth) {
        const Lanes early = loadLanes(buffer + 2 * i), late = loadLanes(buffer + 2 * i + kWidth);
        const Lanes left = _mm_shuffle_ps(early, late, _MM_SHUFFLE(2, 0, 2, 0));
        const Lanes right = _mm_shuffle_ps(early, late, _MM_SHUFFLE(3, 1, 3, 1));
        const Lanes m = _mm_mul_ps(_mm_add_ps(left, right), half);
        const Lanes q = _mm_mul_ps(m, m);
        // q <= bound ? q : bound, as boundedSquare has it (NaN takes the bound).
        storeLanes(squares + i, select(_mm_cmple_ps(q, bound), q, bound));
    }
    for (; i < n; ++i) squares[i] = boundedSquare((buffer[2 * i] + buffer[2 * i + 1]) * 0.5f);
}

void Compressor::rmsLinkedRing(int n, const float* levels) {
    const float* squares = levels + n;
    const int first = std::min(n, kCompressorRingPairs - ringPos);
    std::copy(squares, squares + first, ring + ringPos);
    std::copy(squares + first, squares + n, ring);
    ringPos = (ringPos + n) & kRingMask;
}

void Compressor::renderSideBySide(Compressor* const* units, float* const* buffers, float* const* scratch, int count,
                                  int n) {
    if (n > kChunk) {
        // In chunks, which is the same as a call per chunk.
        for (int done = 0; done < n; done += kChunk) {
            float* part[kMaxSideBySide];
            for (int first = 0; first < count; first += kMaxSideBySide) {
                const int size = std::min(count - first, kMaxSideBySide);
                for (int u = 0; u < size; ++u) part[u] = buffers[first + u] + 2 * done;
                renderSideBySide(units + first, part, scratch + first, size, std::min(kChunk, n - done));
            }
        }
        return;
    }
    for (int first = 0; first < count;) {
        Compressor* group[kMaxSideBySide];
        float* buffer[kMaxSideBySide];
        float* levels[kMaxSideBySide];
        int size = 0;
        for (; first < count && size < kMaxSideBySide; ++first) {
            if (units[first]->mode & Bypass) continue;
            group[size] = units[first];
            buffer[size] = buffers[first];
            levels[size++] = scratch[first];
        }
        if (size == 0) continue;
        // Linked RMS detectors run side by side where there are enough of them
        // to fill the lanes better than each alone.
        int rmsCount = 0;
        for (int u = 0; u < size; ++u) rmsCount += (group[u]->mode & 3) == RmsLinked;
        const bool rmsLanes = rmsCount >= kMinRmsSideBySide;
        Compressor* rms[kMaxSideBySide];
        float* rmsLevels[kMaxSideBySide];
        rmsCount = 0;
        for (int u = 0; u < size; ++u) {
            if (!rmsLanes || (group[u]->mode & 3) != RmsLinked) {
                group[u]->detect(buffer[u], n, levels[u]);
                continue;
            }
            group[u]->rmsLinkedSquares(buffer[u], n, levels[u]);
            rms[rmsCount] = group[u];
            rmsLevels[rmsCount++] = levels[u];
        }
        sumsSideBySide(rms, rmsLevels, rmsCount, n);
        for (int u = 0; u < rmsCount; ++u) rms[u]->rmsLinkedRing(n, rmsLevels[u]);
        for (int u = 0; u < size; ++u) group[u]->levelsToTargets(levels[u], n);
        kSmoothKernels[size - 1](group, levels, n);
        for (int u = 0; u < size; ++u) group[u]->applyGain(buffer[u], n, levels[u]);
    }
}
