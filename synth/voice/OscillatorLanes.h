// The oscillators' lane helpers: several consecutive samples at a time, as
// GCC vectors of floats (Floats) with their phases as vectors of uint32_t of
// the same width (Phases), plain IEEE single-precision operations per lane.
// Branches become selects on bit patterns, so every lane gives what the
// one-sample formula gives. Templates on the vector types, so that each
// build of a kernel (synth/CpuFeatures.h) instantiates its own width.
#pragma once

#include <cstdint>
#include <cstring>

namespace oscillator_lanes {

template <class Floats>
using MaskOf = decltype(Floats{} < Floats{});

// Every lane x (signed zeros too), as one broadcast.
template <class Floats>
inline Floats splat(float x) {
    static_assert(sizeof(Floats) == 16 || sizeof(Floats) == 32, "four or eight lanes");
    if constexpr (sizeof(Floats) == 16) return Floats{x, x, x, x};
    else return Floats{x, x, x, x, x, x, x, x};
}

template <class Floats>
inline Floats choose(MaskOf<Floats> mask, Floats a, Floats b) {
    using Mask = MaskOf<Floats>;
    return reinterpret_cast<Floats>((mask & reinterpret_cast<Mask>(a)) | (~mask & reinterpret_cast<Mask>(b)));
}

// a where the sign bit of signs is set, else b: choose on signs < 0 for
// values that are never -0 (nor NaN), without the compare. AVX2 blends by the
// sign bit itself (in assembly: GCC adds a compare to the blend's builtin).
template <class Floats>
inline Floats chooseBySign(Floats signs, Floats a, Floats b) {
#if TUNEPACK_AVX2_COPY
    if constexpr (sizeof(Floats) == 32) {
        Floats y;
        asm("vblendvps %3, %2, %1, %0" : "=x"(y) : "x"(b), "x"(a), "x"(signs));
        return y;
    }
#endif
    using Mask = MaskOf<Floats>;
    return choose(reinterpret_cast<Mask>(signs) >> 31, a, b);
}

// The phases as floats in [0, 1), as dsp::phaseFraction.
template <class Floats, class Phases>
inline Floats phaseFractions(Phases phases) {
    constexpr uint32_t kOneBits = 0x3F800000u;
    return reinterpret_cast<Floats>((phases >> 9) | kOneBits) - 1.0f;
}

// The stretch each sample covers: its start (x - d, wrapped into [0, 1)) and
// x - d itself (back), negative where the stretch wrapped.
template <class Floats>
struct Stretch {
    Floats x, start, back;
};
template <class Floats, class Phases>
inline Stretch<Floats> stretchOf(Phases phases, float d) {
    Stretch<Floats> s;
    s.x = phaseFractions<Floats>(phases);
    s.back = s.x - d;  // exact: both are multiples of 2^-23, so never -0
    s.start = chooseBySign(s.back, s.back + 1.0f, s.back);
    return s;
}

// Integral from 0 of the triangle/saw that rises from -1 to +1 over [0, w)
// and falls back over [w, 1). Each lane divides only by the width of the
// segment that its u lies in (one division for both segments, its operands
// chosen first), so w = 0 (no rising segment) stays finite. u < w holds
// only where w > 0.
// With Exact, both widths are powers of two (or w is 0, whose rising segment
// no u lies in) and the division is the multiplication by the width's exact
// reciprocal (rw or rfall), the same to the bit.
template <bool Exact, class Floats>
inline Floats triangleIntegral(Floats u, float w, float fall, float rw, float rfall) {
    // t is exact, so never -0: negative just where u < w, the rising segment.
    const Floats t = u - w;
    const Floats distance = chooseBySign(t, u, t);
    const Floats square = distance * distance;
    const Floats quotient = Exact ? square * chooseBySign(t, splat<Floats>(rw), splat<Floats>(rfall))
                                  : square / chooseBySign(t, splat<Floats>(w), splat<Floats>(fall));
    return chooseBySign(t, -u + quotient, t - quotient);
}

// Integral from 0 of the pulse that is +1 over [0, w) and -1 over [w, 1),
// with the exact u - w (never -0, negative where u < w).
template <class Floats>
inline Floats pulseIntegral(Floats u, Floats uLessW, float w) {
    return chooseBySign(uLessW, u, 2.0f * w - u);
}

// Ring mode multiplies the buffer by the wave; otherwise the wave is added.
template <bool Ring, class Floats>
inline Floats combine(Floats buffer, Floats v) {
    if constexpr (Ring) return buffer * v;
    else return buffer + v;
}

// Runs kernel over n samples of the buffer a vector at a time from phase
// start on: kernel(phases, values) gives the new values of the vector's
// samples from their phases and their old values. A last vector of fewer
// samples reads zeros beyond n and writes nothing there.
template <class Floats, class Phases, class Kernel>
inline void forEachLanes(float* buffer, int n, uint32_t start, uint32_t increment, Kernel kernel) {
    constexpr int kLanes = int(sizeof(Floats) / sizeof(float));
    Phases lane = {};
    for (int l = 0; l < kLanes; ++l) lane[l] = uint32_t(l);
    const uint32_t step = uint32_t(kLanes) * increment;
    Phases phases = start + lane * increment;
    int i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        Floats values;
        std::memcpy(&values, buffer + i, sizeof values);
        const Floats result = kernel(phases, values);
        std::memcpy(buffer + i, &result, sizeof result);
        phases += step;
    }
    if (i < n) {
        const size_t tail = size_t(n - i) * sizeof(float);
        Floats values = {};
        std::memcpy(&values, buffer + i, tail);
        const Floats result = kernel(phases, values);
        std::memcpy(buffer + i, &result, tail);
    }
}

}  // namespace oscillator_lanes
