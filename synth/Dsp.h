// Small numeric kernels shared by every synthesis unit: rounding, powers of
// two, phase-to-float conversion, the phase triangle, the random generator,
// the runaway-signal test and the bit-pattern clamp.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace dsp {

// x rounded to an integral value, ties to even, by adding and taking away
// 2^23: at that size a float has no fraction bits left, so the addition
// rounds in the default mode (which the engine forces before it renders).
// Floats of 2^23 and more are integral already; NaN and infinities pass.
// Plain float arithmetic, so the same on every machine, unlike a library call.
inline float roundToIntegral(float x) {
    constexpr float kNoFraction = 8388608.0f;  // 2^23
    const float m = std::fabs(x);
    if (!(m < kNoFraction)) return x;
    return std::copysign((m + kNoFraction) - kNoFraction, x);
}

// Rounds to the nearest integer, ties to even.
inline int32_t roundToInt(float x) { return static_cast<int32_t>(roundToIntegral(x)); }

// Rounds like roundToInt, but a result outside the signed 32-bit range (and
// NaN) gives the processor's "integer indefinite" 0x80000000 instead of
// undefined behaviour. Read as unsigned that is 2^31, which is what phases
// and increments built from such a conversion rely on: 2 x round(1.0 x 2^31)
// wraps to 0, and an increment of 2^31 or more saturates at half the rate.
inline int32_t roundToInt32(float x) {
    constexpr float kLimit = 2147483648.0f;
    const float r = roundToIntegral(x);
    if (!(r >= -kLimit && r < kLimit)) return INT32_MIN;
    return static_cast<int32_t>(r);
}

namespace detail {

// 2^(j/64) for j = -32..32 as a pair of doubles, hi + lo, to about 2^-62:
// exp(j/64 ln 2) by its Taylor series in long double, evaluated by the
// compiler. Entry 32 (j = 0) is exactly 1 + 0.
struct Pow2Entry {
    double hi, lo;
};
constexpr int kPow2Steps = 64;
static_assert(std::numeric_limits<long double>::digits >= 64, "the table needs an extended long double");
constexpr std::array<Pow2Entry, kPow2Steps + 1> makePow2Table() {
    constexpr long double kLn2 = 0.693147180559945309417232121458176568L;
    std::array<Pow2Entry, kPow2Steps + 1> table{};
    for (int j = -kPow2Steps / 2; j <= kPow2Steps / 2; ++j) {
        const long double y = kLn2 * j / kPow2Steps;
        long double sum = 1.0L, term = 1.0L;
        for (int n = 1; n < 30; ++n) {
            term = term * y / n;
            sum += term;
        }
        const double hi = static_cast<double>(sum);
        table[size_t(j + kPow2Steps / 2)] = {hi, static_cast<double>(sum - hi)};
    }
    return table;
}
inline constexpr std::array<Pow2Entry, kPow2Steps + 1> kPow2Table = makePow2Table();

}  // namespace detail

namespace detail {

// 2^(j/64 + r) for |j| <= 32, |r| <= 1/128 as sum + error: the table entry
// times a polynomial for 2^r - 1 (degree 6, truncation error below 2^-65),
// the last addition made exact with its rounding error kept.
struct Pow2Sum {
    double sum, error;
};
inline Pow2Sum pow2Parts(int j, double r) {
    // Taylor coefficients (ln 2)^n / n! for n = 1..6.
    constexpr double c1 = 0.6931471805599453, c2 = 0.2402265069591007, c3 = 0.055504108664821576,
                     c4 = 0.009618129107628477, c5 = 0.0013333558146428441, c6 = 0.00015403530393381606;
    const double q = r * (c1 + r * (c2 + r * (c3 + r * (c4 + r * (c5 + r * c6)))));
    const Pow2Entry& t = kPow2Table[size_t(j + kPow2Steps / 2)];
    const double tail = t.hi * q + t.lo;
    const double sum = t.hi + tail;  // |tail| < t.hi / 128, so the error term is exact
    return {sum, tail - (sum - t.hi)};
}

// 2^k as a double, k in -1022..1023.
inline double twoTo(int64_t k) { return std::bit_cast<double>(uint64_t(k + 1023) << 52); }

}  // namespace detail

// 2^x correctly rounded to single precision (round to nearest, ties to even),
// with basic double arithmetic only, so that every machine and C library
// gives the same bits: exact powers of two for integral x, so 2^0 = 1 holds a
// level. With x = k + j/64 + r (k, j integral, |r| <= 1/128), 2^x is
// 2^k 2^(j/64 + r). The sum is rounded to odd (moved to its odd neighbour
// when the error is not zero and its last bit is even), which keeps what a
// second rounding needs, and converted to float; the move is made without a
// branch, which would depend on the end of the computation and mispredict
// half the time, throwing away the work begun after it. The value is known to about
// 2^-58 relative, so only a true value that close to a float's rounding
// boundary could round wrongly; checked over every float input against a
// long double reference, none does.
inline float pow2(float x) {
    constexpr float kOverflow = 128.0f;   // 2^128 is beyond the largest float
    constexpr float kUnderflow = -150.0f;  // 2^-150 and less round to 0
    if (!(x < kOverflow)) return std::isnan(x) ? x : std::numeric_limits<float>::infinity();
    if (!(x > kUnderflow)) return 0.0f;
    const float k = roundToIntegral(x);
    const float f = x - k;  // exact, |f| <= 1/2
    const float j = roundToIntegral(f * float(detail::kPow2Steps));
    const double r = double(f) - double(j) * (1.0 / detail::kPow2Steps);  // exact, |r| <= 1/128
    const detail::Pow2Sum p = detail::pow2Parts(int(j), r);
    uint64_t bits = std::bit_cast<uint64_t>(p.sum);
    const uint64_t even = ~bits & 1u;
    bits += even * uint64_t(p.error > 0.0);
    bits -= even * uint64_t(p.error < 0.0);
    return static_cast<float>(std::bit_cast<double>(bits) * detail::twoTo(int64_t(k)));
}

// The ten-octave scale of cutoffs and rates, 2^(10 x (p / 128 - 1)): 2^-10 at
// p = 0 up to 1 at 128, one octave every 12.8. Dividing by 128 is exact, so
// the argument is the same float however the caller would have scaled p.
inline float tenOctaves(float p) { return pow2(10.0f * (p * (1.0f / 128.0f) - 1.0f)); }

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

// One step of the linear congruential generator all random sources share;
// also on each lane of a vector of seeds.
template <class Seeds>
inline Seeds nextRandom(Seeds seed) {
    return seed * 196314165u + 907633515u;
}

// Whether every sample of a block is below 2^64 in size: false for an
// infinity or NaN, and for a signal that has run away (a filter driven
// unstable grows by orders of magnitude a second). No signal of the
// synthesizer comes near 2^64 on values within their ranges, whatever the
// length. The exponent field is compared by a carry: adding kCarryFrom
// reaches the sign bit exactly when the field is at least that of 2^64, so
// the test is integer ANDs, adds and ORs, four samples at a time.
//
// A kernel that reads the block anyway can take the test along: OR the
// tameCarries of every sample's bits (as uint32_t, or a vector of them) and
// ask carriesAreTame of the result.
template <class Bits>
inline Bits tameCarries(Bits bits) {
    constexpr uint32_t kExponentBits = 0x7F800000u;
    constexpr uint32_t kRunaway = 0x5F800000u;  // the bits of 2^64
    constexpr uint32_t kCarryFrom = 0x80000000u - kRunaway;
    return (bits & kExponentBits) + kCarryFrom;
}
inline bool carriesAreTame(uint32_t carries) { return (carries & 0x80000000u) == 0; }

inline bool allTame(const float* x, int n) {
    using Words = uint32_t __attribute__((vector_size(16)));
    constexpr int kWords = 4;
    Words lanes = {};
    int i = 0;
    for (; i + kWords <= n; i += kWords) {
        Words w;
        std::memcpy(&w, x + i, sizeof w);
        lanes |= tameCarries(w);
    }
    uint32_t carries = lanes[0] | lanes[1] | lanes[2] | lanes[3];
    for (; i < n; ++i) carries |= tameCarries(std::bit_cast<uint32_t>(x[i]));
    return carriesAreTame(carries);
}

// Whether every sample of a block is +0 to the bit (not -0, not subnormal).
// A stretch at a time, so that a sounding block answers at its first.
inline bool allPositiveZero(const float* x, int n) {
    constexpr int kStretch = 16;
    for (int start = 0; start < n; start += kStretch) {
        const int end = n - start < kStretch ? n : start + kStretch;
        uint32_t bits = 0;
        for (int i = start; i < end; ++i) bits |= std::bit_cast<uint32_t>(x[i]);
        if (bits != 0) return false;
    }
    return true;
}

// Adds +0 to every sample: what a unit at rest adds into a mix, which turns
// a -0 there into +0.
inline void addPositiveZero(float* x, int n) {
    for (int i = 0; i < n; ++i) x[i] += 0.0f;
}

namespace detail {
// to[i] = (Cleared ? +0 : to[i]) + from[i] for n floats, four at a time.
template <bool Cleared>
inline void sumInto(float* to, const float* from, int n) {
    using Floats = float __attribute__((vector_size(16)));
    constexpr int kFloats = 4;
    int i = 0;
    for (; i + kFloats <= n; i += kFloats) {
        Floats a = {}, b;
        if (!Cleared) std::memcpy(&a, to + i, sizeof a);
        std::memcpy(&b, from + i, sizeof b);
        a += b;
        std::memcpy(to + i, &a, sizeof a);
    }
    for (; i < n; ++i) to[i] = (Cleared ? 0.0f : to[i]) + from[i];
}
}  // namespace detail

// to[i] += from[i] for n floats.
inline void addInto(float* to, const float* from, int n) { detail::sumInto<false>(to, from, n); }
// to[i] = +0 + from[i]: what addInto gives on a buffer of +0 (a -0 comes out
// +0), without clearing the buffer first.
inline void addIntoCleared(float* to, const float* from, int n) { detail::sumInto<true>(to, from, n); }

// The parameters a unit's setParams last converted, so that a frame whose
// parameters are the same to the bit skips the conversions (powers of two,
// roundings): the same inputs give the same values. Value-initialised, it
// holds none.
template <int N>
struct ParamMemo {
    uint32_t bits[N] = {};
    bool valid = false;

    // True when p holds the remembered parameters; otherwise remembers p.
    bool same(const float* p) {
        if (valid && std::memcmp(bits, p, sizeof bits) == 0) return true;
        std::memcpy(bits, p, sizeof bits);
        valid = true;
        return false;
    }
};

// The inputs a unit's parameters were last built from, compared where they
// lie: a word (eight bytes, such as controllers) and a run of 16 to Capacity
// bytes. The same inputs build the same parameters, so a match lets the
// builder leave them as they are. A run longer than Capacity is not
// remembered: its parameters are built every time. Value-initialised, it
// holds none.
template <int Capacity>
struct InputMemo {
    static_assert(Capacity >= 16, "runs are compared sixteen bytes at a time");
    uint64_t word = 0;
    int32_t length = 0;  // of the remembered run; 0: holds none
    uint8_t bytes[Capacity] = {};

    // True when w and the n bytes at p are the remembered inputs; otherwise
    // remembers them.
    bool same(uint64_t w, const uint8_t* p, int n) {
        if (n == length && w == word && sameRun(p, n)) return true;
        if (n > Capacity) {
            length = 0;
            return false;
        }
        word = w;
        length = n;
        std::memcpy(bytes, p, size_t(n));
        return false;
    }

private:
    // Sixteen bytes at a time; a length that is not a multiple of sixteen
    // ends with a block that overlaps the one before, so that nothing beyond
    // the run is read.
    bool sameRun(const uint8_t* p, int n) const {
        using Bytes = uint8_t __attribute__((vector_size(16)));
        using Words = uint64_t __attribute__((vector_size(16)));
        constexpr int kBlock = 16;
        Bytes differ = {};
        auto compare = [&](int k) {
            Bytes a, b;
            std::memcpy(&a, p + k, sizeof a);
            std::memcpy(&b, bytes + k, sizeof b);
            differ |= a ^ b;
        };
        int k = 0;
        for (; k + kBlock <= n; k += kBlock) compare(k);
        if (k < n) compare(n - kBlock);
        const Words w = reinterpret_cast<Words>(differ);
        return (w[0] | w[1]) == 0;
    }
};

// Clamps a modulated parameter to 0..128 by its bit pattern: any set sign bit
// (negatives and -0) gives +0; any pattern above that of 128.0 (larger values,
// +inf and NaN) gives 128. Without branches, which sums that swing across 0
// would mispredict: a set sign bit reads as a pattern above 128's, so the
// unsigned minimum takes it to 128's, and the sign's mask then clears it.
inline float clampParam(float x) {
    constexpr uint32_t k128Bits = 0x43000000u;
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    const uint32_t positive = uint32_t(int32_t(bits) >> 31) ^ 0xFFFFFFFFu;  // all ones unless the sign is set
    return std::bit_cast<float>((bits < k128Bits ? bits : k128Bits) & positive);
}

}  // namespace dsp
