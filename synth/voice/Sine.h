// The sine that oscillators and LFOs share: an odd polynomial of degree 7 on
// [-pi/2, pi/2], reached either from a phase's bits or by folding any float
// argument with the sine's symmetries.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace sine {

constexpr float kHalfPi = 1.5707964f;
constexpr float kPi = 3.1415927f;
constexpr float kThreeHalfPi = 4.712389f;
constexpr float kTwoPi = 6.2831855f;

// sin(s) for s in [-pi/2, pi/2]; at pi/2 it gives 0.9999935 rather than 1.
inline float polynomial(float s) {
    const float s2 = s * s;
    return s * (1.0f + s2 * (-0.16666f + s2 * (0.0083143f + s2 * (-0.00018542f))));
}

// sin(2 pi x) with x the phase as a fraction of a cycle, with no range
// reduction: a quarter-cycle offset and a bit complement fold the phase into
// a triangle whose bits 8 to 30, read as the mantissa of a float in [1, 2),
// map linearly onto [-pi/2, pi/2).
inline float fromPhase(uint32_t phase) {
    constexpr uint32_t kQuarterCycle = 1u << 30;
    constexpr uint32_t kTopBit = 0x80000000u;
    constexpr uint32_t kOneBits = 0x3F800000u;
    uint32_t a = phase + kQuarterCycle;
    if (a & kTopBit) a = ~a;
    const float y = std::bit_cast<float>((a >> 8) | kOneBits);
    return polynomial(y * kPi - kThreeHalfPi);
}

// sin(x) for any finite x: reduced modulo 2 pi (exactly, by fmod), then folded
// into [-pi/2, pi/2]. Infinities and NaN give NaN.
inline float ofAngle(float x) {
    // Below 4 pi one subtraction gives exactly what fmod gives (the operands
    // lie within a factor of two of each other, so the difference is exact);
    // only larger arguments pay for the library call. The folds are written
    // as selects so that they compile without branches.
    constexpr float kFourPi = 2.0f * kTwoPi;
    const float m = std::fabs(x);
    float r;
    if (m < kFourPi) [[likely]] {
        const float wrapped = x > 0.0f ? x - kTwoPi : x + kTwoPi;
        r = m > kTwoPi ? wrapped : x;
        if (m == kTwoPi) r = std::copysign(0.0f, x);
    } else {
        r = std::fmod(x, kTwoPi);
    }
    r = r < 0.0f ? r + kTwoPi : r;
    const float high = r - kTwoPi;
    const float middle = kPi - r;
    r = r > kThreeHalfPi ? high : (r > kHalfPi ? middle : r);
    return polynomial(r);
}

}  // namespace sine
