// Elementary functions in double precision of our own, for the few per-frame
// and set-up values that need them (resonator poles, arctangent gains, shelf
// rotations): basic arithmetic only, so that every machine and C library
// gives the same bits. Each is accurate to a few units in the last place of
// a double (sin and cos near their zeros to about 1e-16 absolute), so that a
// float taken from it is nearly always the correctly rounded one.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "synth/Dsp.h"

namespace dsp {

constexpr double kPiDouble = 3.141592653589793;
constexpr double kHalfPiDouble = 1.5707963267948966;
constexpr double kTwoPiDouble = 6.283185307179586;

// x rounded to an integral value, ties to even, as roundToIntegral does for floats.
inline double roundToIntegral(double x) {
    constexpr double kNoFraction = 4503599627370496.0;  // 2^52
    const double m = std::fabs(x);
    if (!(m < kNoFraction)) return x;
    return std::copysign((m + kNoFraction) - kNoFraction, x);
}

// 2^t for |t| < 1000.
inline double exp2Double(double t) {
    const double k = roundToIntegral(t);
    const double f = t - k;
    const double j = roundToIntegral(f * detail::kPow2Steps);
    const detail::Pow2Sum p = detail::pow2Parts(int(j), f - j * (1.0 / detail::kPow2Steps));
    return (p.sum + p.error) * detail::twoTo(int64_t(k));
}

// e^y for |y| < 700, through 2^(y log2 e) with log2 e split in two so that
// the product keeps its bits.
inline double expDouble(double y) {
    constexpr double kLog2eHi = 1.4426950408889634, kLog2eLo = 2.0355273740931033e-17;
    return exp2Double(y * kLog2eHi + y * kLog2eLo);
}

// log2 u for a positive normal u: the exponent, plus ln m / ln 2 for the
// mantissa m in [sqrt(1/2), sqrt(2)) by the series of 2 atanh((m-1)/(m+1)).
inline double log2Double(double u) {
    constexpr uint64_t kMantissa = (uint64_t(1) << 52) - 1;
    constexpr uint64_t kOneBits = uint64_t(1023) << 52;
    constexpr double kSqrt2 = 1.4142135623730951;
    constexpr double kInvLn2 = 1.4426950408889634;
    const uint64_t bits = std::bit_cast<uint64_t>(u);
    double e = double(int64_t(bits >> 52) - 1023);
    double m = std::bit_cast<double>((bits & kMantissa) | kOneBits);
    if (m > kSqrt2) {
        m *= 0.5;
        e += 1.0;
    }
    const double z = (m - 1.0) / (m + 1.0);
    const double z2 = z * z;
    double series = 0.0;
    for (int n = 27; n >= 3; n -= 2) series = (series + 1.0 / n) * z2;
    return e + 2.0 * z * (1.0 + series) * kInvLn2;
}

namespace detail {
// sin b for |b| <= pi/2 by its Taylor series to degree 23.
inline double sinKernel(double b) {
    const double b2 = b * b;
    double sum = 1.0;
    for (int n = 23; n >= 3; n -= 2) sum = 1.0 - b2 / (double(n) * double(n - 1)) * sum;
    return b * sum;
}
}  // namespace detail

// sin x and cos x for finite x, reduced by an exact remainder of 2 pi (the
// double nearest it) and folded into [-pi/2, pi/2].
inline double sinDouble(double x) {
    double a = std::fmod(x, kTwoPiDouble);
    if (a > kPiDouble) a -= kTwoPiDouble;
    if (a < -kPiDouble) a += kTwoPiDouble;
    if (a > kHalfPiDouble) a = kPiDouble - a;
    if (a < -kHalfPiDouble) a = -kPiDouble - a;
    return detail::sinKernel(a);
}

inline double cosDouble(double x) {
    double a = std::fmod(std::fabs(x), kTwoPiDouble);
    if (a > kPiDouble) a = kTwoPiDouble - a;
    return detail::sinKernel(kHalfPiDouble - a);
}

// atan x for finite x: reflected to |x| <= 1, halved twice by
// atan a = 2 atan(a / (1 + sqrt(1 + a^2))) to below tan(pi/16), then its
// Taylor series to degree 31.
inline double atanDouble(double x) {
    double a = std::fabs(x);
    const bool reflected = a > 1.0;
    if (reflected) a = 1.0 / a;
    for (int h = 0; h < 2; ++h) a = a / (1.0 + std::sqrt(1.0 + a * a));
    const double a2 = a * a;
    double series = 0.0;
    for (int n = 31; n >= 3; n -= 2) series = (1.0 / n - series) * a2;
    double r = 4.0 * a * (1.0 - series);
    if (reflected) r = kHalfPiDouble - r;
    return std::copysign(r, x);
}

}  // namespace dsp
