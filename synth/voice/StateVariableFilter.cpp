#include "synth/voice/StateVariableFilter.h"

#include <cstring>
#include <emmintrin.h>

#include "synth/Dsp.h"

namespace {
constexpr int32_t kModeBits = 7;  // only the low three bits of the mode count
}  // namespace

void StateVariableFilter::init() {
    low = 0.0f;
    band = 0.0f;
    stride = 1;
    memo = {};
}

void StateVariableFilter::setParams(const float* p, const RateConstants& rc) {
    if (memo.same(p)) return;
    mode = dsp::roundToInt(p[0]);
    damping = 1.0f - p[2] * (1.0f / 128.0f);
    cutoff = dsp::tenOctaves(p[1]) * rc.rateRatio;
}

void StateVariableFilter::render(const float* source, float* destination, int n) {
    const int32_t m = mode & kModeBits;
    const int s = stride;
    if (m == Through || m > Peak) {
        // The memory stands still, so the filter resumes where it stopped.
        if (source != destination)
            for (int i = 0; i < n; ++i) destination[i * s] = source[i * s];
        return;
    }

    switch (m) {
    case LowPass: run<LowPass>(source, destination, n); break;
    case BandPass: run<BandPass>(source, destination, n); break;
    case HighPass: run<HighPass>(source, destination, n); break;
    case Notch: run<Notch>(source, destination, n); break;
    default: run<Peak>(source, destination, n); break;
    }
}

template <int32_t M>
void StateVariableFilter::run(const float* source, float* destination, int n) {
    const int s = stride;
    const float f = cutoff;
    const float q = damping;
    float lo = low;
    float bp = band;
    for (int i = 0; i < n; ++i) {
        const float x = source[i * s];
        // Each pass: low from the old band, high from the new low and the old
        // band, band last from the new high.
        lo += f * bp;
        float h = (x - q * bp) - lo;
        bp += f * h;
        lo += f * bp;
        h = (x - q * bp) - lo;
        bp += f * h;
        float y;
        if constexpr (M == LowPass) y = lo;
        else if constexpr (M == BandPass) y = bp;
        else if constexpr (M == HighPass) y = h;
        else if constexpr (M == Notch) y = h + lo;
        else y = h + bp + lo;
        destination[i * s] = y;
    }
    low = lo;
    band = bp;
}

void StateVariableFilter::renderStereo(StateVariableFilter& left, StateVariableFilter& right, float* buffer, int n) {
    const int32_t m = left.mode & kModeBits;
    left.stride = right.stride = 2;
    if (m != (right.mode & kModeBits) || m == Through || m > Peak) {
        left.render(buffer, buffer, n);
        right.render(buffer + 1, buffer + 1, n);
        return;
    }
    switch (m) {
    case LowPass: runStereo<LowPass>(left, right, buffer, n); break;
    case BandPass: runStereo<BandPass>(left, right, buffer, n); break;
    case HighPass: runStereo<HighPass>(left, right, buffer, n); break;
    case Notch: runStereo<Notch>(left, right, buffer, n); break;
    default: runStereo<Peak>(left, right, buffer, n); break;
    }
}

// The two sides in the low two lanes of an SSE register, the left in lane 0,
// each lane doing what run does with one filter; the upper lanes stay zero.
// A filter carries its state from sample to sample, so its two chains share
// the latency of one.
template <int32_t M>
void StateVariableFilter::runStereo(StateVariableFilter& left, StateVariableFilter& right, float* buffer, int n) {
    auto pair = [](float l, float r) { return _mm_unpacklo_ps(_mm_set_ss(l), _mm_set_ss(r)); };
    const __m128 f = pair(left.cutoff, right.cutoff);
    const __m128 q = pair(left.damping, right.damping);
    __m128 lo = pair(left.low, right.low);
    __m128 bp = pair(left.band, right.band);
    for (int i = 0; i < n; ++i) {
        double frame;
        std::memcpy(&frame, buffer + 2 * i, sizeof frame);
        const __m128 x = _mm_castpd_ps(_mm_set_sd(frame));
        lo = _mm_add_ps(lo, _mm_mul_ps(f, bp));
        __m128 h = _mm_sub_ps(_mm_sub_ps(x, _mm_mul_ps(q, bp)), lo);
        bp = _mm_add_ps(bp, _mm_mul_ps(f, h));
        lo = _mm_add_ps(lo, _mm_mul_ps(f, bp));
        h = _mm_sub_ps(_mm_sub_ps(x, _mm_mul_ps(q, bp)), lo);
        bp = _mm_add_ps(bp, _mm_mul_ps(f, h));
        __m128 y;
        if constexpr (M == LowPass) y = lo;
        else if constexpr (M == BandPass) y = bp;
        else if constexpr (M == HighPass) y = h;
        else if constexpr (M == Notch) y = _mm_add_ps(h, lo);
        else y = _mm_add_ps(_mm_add_ps(h, bp), lo);
        _mm_storel_pi(reinterpret_cast<__m64*>(buffer + 2 * i), y);
    }
    left.low = _mm_cvtss_f32(lo);
    right.low = _mm_cvtss_f32(_mm_shuffle_ps(lo, lo, _MM_SHUFFLE(1, 1, 1, 1)));
    left.band = _mm_cvtss_f32(bp);
    right.band = _mm_cvtss_f32(_mm_shuffle_ps(bp, bp, _MM_SHUFFLE(1, 1, 1, 1)));
}
