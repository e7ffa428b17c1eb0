#include "synth/voice/StateVariableFilter.h"

#include "synth/Dsp.h"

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
    constexpr int32_t kModeBits = 7;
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
