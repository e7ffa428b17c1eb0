// Small numeric kernels shared by every synthesis unit: rounding, powers of
// two, phase-to-float conversion, the phase triangle, the random generator,
// the runaway-signal test and the bit-pattern clamp.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace dsp {

// Rounds to the nearest integer, ties to even (the default rounding mode,
// which the engine forces before it renders).
inline int32_t roundToInt(float x) { return static_cast<int32_t>(std::nearbyintf(x)); }

// Rounds like roundToInt, but a result outside the signed 32-bit range (and
// NaN) gives the processor's "integer indefinite" 0x80000000 instead of
// undefined behaviour. Read as unsigned that is 2^31, which is what phases
// and increments built from such a conversion rely on: 2 x round(1.0 x 2^31)
// wraps to 0, and an increment of 2^31 or more saturates at half the rate.
inline int32_t roundToInt32(float x) {
    constexpr float kLimit = 2147483648.0f;
    const float r = std::nearbyintf(x);
    if (!(r >= -kLimit && r < kLimit)) return INT32_MIN;
    return static_cast<int32_t>(r);
}

// 2^x in single precision; exact 1 for x = 0, so a factor of 2^0 holds a level.
inline float pow2(float x) { return std::exp2f(x); }

// The top 23 bits of a 32-bit phase as the mantissa of a float in [1, 2),
// minus 1: a value in [0, 1 - 2^-23] with no int-to-float conversion.
inline float phaseFraction(uint32_t phase) {
    return std::bit_cast<float>((phase >> 9) | 0x3F800000u) - 1.0f;
}

// A triangle from the phase bits: twice the phase, complemented over the
// second half of the cycle, so it rises over the first half and falls back.
inline uint32_t triangle(uint32_t phase) {
    const uint32_t t = phase << 1;
    return (phase & 0x80000000u) ? ~t : t;
}

// One step of the linear congruential generator all random sources share.
inline uint32_t nextRandom(uint32_t seed) { return seed * 196314165u + 907633515u; }

// Whether every sample of a block is below 2^64 in size: false for an
// infinity or NaN, and for a signal that has run away (a filter driven
// unstable grows by orders of magnitude a second). No signal of the
// synthesizer comes near 2^64 on values within their ranges, whatever the
// length. The exponent field is compared by a carry: adding kCarryFrom
// reaches the sign bit exactly when the field is at least that of 2^64, so
// the test is integer ANDs, adds and ORs, which vectorise.
inline bool allTame(const float* x, int n) {
    constexpr uint32_t kExponentBits = 0x7F800000u;
    constexpr uint32_t kRunaway = 0x5F800000u;  // the bits of 2^64
    constexpr uint32_t kCarry = 0x80000000u;
    constexpr uint32_t kCarryFrom = kCarry - kRunaway;
    uint32_t carries = 0;
    for (int i = 0; i < n; ++i) carries |= (std::bit_cast<uint32_t>(x[i]) & kExponentBits) + kCarryFrom;
    return (carries & kCarry) == 0;
}

// Clamps a modulated parameter to 0..128 by its bit pattern: any set sign bit
// (negatives and -0) gives +0; any pattern above that of 128.0 (larger values,
// +inf and NaN) gives 128.
inline float clampParam(float x) {
    constexpr uint32_t kSignBit = 0x80000000u;
    constexpr uint32_t k128Bits = 0x43000000u;
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    if (bits & kSignBit) return 0.0f;
    if (bits > k128Bits) return 128.0f;
    return x;
}

}  // namespace dsp
