// The sine that oscillators and LFOs share: an odd polynomial of degree 7 on
// [-pi/2, pi/2], reached either from a phase's bits or by folding any float
// argument with the sine's symmetries.
//
// The kernels take a float or a vector of floats (GCC's vector extension,
// with phases as a vector of uint32_t of the same width) and do the same
// operations on every lane, so a lane gives the bits the float form gives.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace sine {

constexpr float kHalfPi = 1.5707964f;
constexpr float kPi = 3.1415927f;
constexpr float kThreeHalfPi = 4.712389f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kFourPi = 2.0f * kTwoPi;

namespace detail {

inline float magnitude(float x) { return std::fabs(x); }
inline float zeroWithSignOf(float x) { return std::copysign(0.0f, x); }

// The same on each lane, on the bits: the sign cleared, or only the sign kept.
template <class Floats>
inline Floats magnitude(Floats x) {
    using Bits = decltype(x < x);
    return reinterpret_cast<Floats>(reinterpret_cast<Bits>(x) & INT32_MAX);
}
template <class Floats>
inline Floats zeroWithSignOf(Floats x) {
    using Bits = decltype(x < x);
    return reinterpret_cast<Floats>(reinterpret_cast<Bits>(x) & INT32_MIN);
}

}  // namespace detail

// sin(s) / s for s in [-pi/2, pi/2]: the even factor of the polynomial.
template <class Floats>
inline Floats evenFactor(Floats s) {
    const Floats s2 = s * s;
    return 1.0f + s2 * (-0.16666f + s2 * (0.0083143f + s2 * (-0.00018542f)));
}

// sin(s) for s in [-pi/2, pi/2]; at pi/2 it gives 0.9999935 rather than 1.
template <class Floats>
inline Floats polynomial(Floats s) {
    return s * evenFactor(s);
}

// The argument s in [-pi/2, pi/2) with sin(s) = sin(2 pi x), x the phase as
// a fraction of a cycle, found with no range reduction: a quarter-cycle
// offset and a bit complement (where the top bit is set: an exclusive or
// with the top bit spread over the word) fold the phase into a triangle
// whose bits 8 to 30, read as the mantissa of a float in [1, 2), map
// linearly onto the range.
template <class Floats, class Phases>
inline Floats argumentFromPhases(Phases phase) {
    constexpr uint32_t kQuarterCycle = 1u << 30;
    constexpr uint32_t kOneBits = 0x3F800000u;
    const Phases a = phase + kQuarterCycle;
    const Phases folded = a ^ (0u - (a >> 31));
    const Floats y = std::bit_cast<Floats>((folded >> 8) | kOneBits);
    return y * kPi - kThreeHalfPi;
}
inline float argumentFromPhase(uint32_t phase) { return argumentFromPhases<float>(phase); }

// x modulo 2 pi, as fmod gives it, for |x| below 4 pi: there one
// subtraction is exact (the operands lie within a factor of two of each
// other).
template <class Floats>
inline Floats reduceBelowFourPi(Floats x) {
    const Floats m = detail::magnitude(x);
    const Floats wrapped = x > 0.0f ? x - kTwoPi : x + kTwoPi;
    const Floats r = m > kTwoPi ? wrapped : x;
    return m == kTwoPi ? detail::zeroWithSignOf(x) : r;
}

// x modulo 2 pi, exactly as fmod gives it (the remainder with the sign of x,
// and a zero remainder as a zero of that sign), in double arithmetic below
// 2^30, where every step is exact: the whole turns k times 2 pi need at most
// 52 bits, and the remainder, a multiple of 2^-21 below 8, fits a float. The
// quotient rounded in double can be one turn off where x / (2 pi) lies that
// close to an integer; the remainder's sign and size show it.
// Out of line, in the baseline build only: the wider kernels call this one
// copy rather than define their own.
float remainderTwoPi(float x);

// sin(r) for r in (-2 pi, 2 pi): folded into [-pi/2, pi/2] by the sine's
// symmetries, then the polynomial.
template <class Floats>
inline Floats ofReduced(Floats r) {
    r = r < 0.0f ? r + kTwoPi : r;
    const Floats high = r - kTwoPi;
    const Floats middle = kPi - r;
    r = r > kThreeHalfPi ? high : (r > kHalfPi ? middle : r);
    return polynomial(r);
}

// sin(x) for any finite x: reduced modulo 2 pi (exactly, as fmod), then
// folded into [-pi/2, pi/2]. Infinities and NaN give NaN. Below 4 pi one
// subtraction reduces, below 2^30 remainderTwoPi; only larger arguments pay
// for the library call. The folds are
// written as selects so that they compile without branches.
inline float ofAngle(float x) {
    const float r = std::fabs(x) < kFourPi ? reduceBelowFourPi(x) : remainderTwoPi(x);
    return ofReduced(r);
}

// ofAngle on every lane; kept inline in the kernel that calls it, the
// reduction of large arguments out of its way (and out of line).
template <class Floats>
[[gnu::always_inline]] inline Floats ofAngles(Floats x) {
    Floats r = reduceBelowFourPi(x);
    const auto large = ~(detail::magnitude(x) < kFourPi);  // NaN too
    bool anyLarge = false;
    for (int l = 0; l < int(sizeof x / sizeof x[0]); ++l) anyLarge |= large[l] != 0;
    if (anyLarge) [[unlikely]]
        for (int l = 0; l < int(sizeof x / sizeof x[0]); ++l)
            if (large[l]) r[l] = remainderTwoPi(x[l]);
    return ofReduced(r);
}

}  // namespace sine
