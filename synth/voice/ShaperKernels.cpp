#include "synth/voice/ShaperKernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "synth/CpuFeatures.h"

namespace TUNEPACK_KERNELS {

namespace {

using namespace softClipForm;

// kWidth samples at a time: the same float operations as Shaper::softClip,
// each product or sum with a double constant rounded once as there.
// - The first form's products go through double lanes, half as many to a
//   register, with the constants of ShaperKernels.h that round through double
//   as the exact product rounds once.
// - The reflected form's sums stay in floats. For every m in [1, 2), m2 plus
//   the float nearest kReflectedNumerator, and m4 + m2 x c2 plus the float
//   nearest kFourthTerm, round as the sums with the double constants do: the
//   float added to is a multiple of its binade's spacing, so a sum lies at
//   one of a few fixed places between two floats, and at each of them the
//   nearest float rounds to the same side as the constant
//   (bench/overdrive-check tries every input).
// - pi/2 - q, for q in [0.46, 0.79], is the float sum with pi/2's float
//   part, its exact error (Dekker), then pi/2's small rest: the true
//   difference lies far from any halfway point compared with the rounding of
//   error + rest.
// - Below |u| = 2^-12 every product vanishes against the 1 it is added to
//   and g is m itself, however a subnormal product rounds.
// Both forms are worked out in every lane and each lane keeps its own:
// neighbouring samples straddle |u| = 1 often, and choosing by branch would
// guess wrong at every crossing. In the baseline's four lanes most groups
// take the first form alone, and its selects cost three operations each, so
// it takes a branch for those.
//
// A block of samples goes through in two passes: the numerators and
// denominators first, then the division and the rest. One pass holds too
// long a chain of conversions for the processor to overlap many samples.
constexpr int kWidth = cpu::kVectorFloats;
constexpr int kBlock = 8 * kWidth;  // samples
constexpr bool kBranchOnForm = kWidth == 4;
constexpr float kHalfPiHigh = float(kHalfPi);
constexpr float kHalfPiLow = float(kHalfPi - double(kHalfPiHigh));
constexpr float kReflectedNumeratorFloat = float(kReflectedNumerator);
constexpr float kFourthTermFloat = float(kFourthTerm);

using Floats = float __attribute__((vector_size(4 * kWidth)));
using Ints = int32_t __attribute__((vector_size(4 * kWidth)));
using Doubles = double __attribute__((vector_size(4 * kWidth)));  // half the lanes

// The lanes as doubles: lanes 0 to kWidth/2 - 1 in lo, the rest in hi.
struct Wide {
    Doubles lo, hi;
};

inline Wide widen(Floats a) {
#if TUNEPACK_AVX2_COPY
    return {_mm256_cvtps_pd(_mm256_castps256_ps128(__m256(a))), _mm256_cvtps_pd(_mm256_extractf128_ps(__m256(a), 1))};
#else
    return {_mm_cvtps_pd(__m128(a)), _mm_cvtps_pd(_mm_movehl_ps(__m128(a), __m128(a)))};
#endif
}

inline Floats narrow(Wide a) {
#if TUNEPACK_AVX2_COPY
    return Floats(_mm256_set_m128(_mm256_cvtpd_ps(__m256d(a.hi)), _mm256_cvtpd_ps(__m256d(a.lo))));
#else
    return Floats(_mm_movelh_ps(_mm_cvtpd_ps(__m128d(a.lo)), _mm_cvtpd_ps(__m128d(a.hi))));
#endif
}

inline Wide times(Wide a, double c) { return {a.lo * c, a.hi * c}; }

inline Floats select(Ints mask, Floats a, Floats b) { return Floats((mask & Ints(a)) | (~mask & Ints(b))); }
inline Ints select(Ints mask, Ints a, Ints b) { return (mask & a) | (~mask & b); }

inline int laneBits(Ints mask) {
#if TUNEPACK_AVX2_COPY
    return _mm256_movemask_ps(__m256(mask));
#else
    return _mm_movemask_ps(__m128(mask));
#endif
}

inline Floats magnitude(Floats x, float drive, float bias) {
    return Floats(Ints(x * drive + bias) & int32_t(~kSignBit));
}

inline Ints reflectedLanes(Floats m) { return (Ints(m) >> kExponentShift) == kExponentOfOne; }

// The first form's numerator and denominator, and the product m2 x c2 that
// the reflected form uses too.
inline void firstTerms(Floats m, Floats& numerator, Floats& denominator, Floats& square) {
    const Floats m2 = m * m;
    const Wide w2 = widen(m2);
    numerator = m * (1.0f + narrow(times(w2, kFirstNumeratorProduct)));
    square = narrow(times(w2, kSquareTermProduct));
    denominator = (1.0f + square) + narrow(times(widen(m2 * m2), kFourthTermProduct));
}

// The numerator and denominator of the form each lane takes. The reflected
// lanes' numerator comes out negated, which marks them for overdriveOut.
inline void eitherTerms(Floats m, Floats& numerator, Floats& denominator) {
    Floats square;
    firstTerms(m, numerator, denominator, square);
    const Ints reflected = reflectedLanes(m);
    const Floats m2 = m * m;
    numerator = select(reflected, -m * (m2 + kReflectedNumeratorFloat), numerator);
    denominator = select(reflected, (m2 * m2 + square) + kFourthTermFloat, denominator);
}

inline Floats overdriveOut(Floats x, float drive, float bias, float outGain, Floats numerator, Floats denominator) {
    const Floats u = x * drive + bias;
    const Floats q = numerator / denominator;
    // The reflected lanes (q negative): pi/2 - |q| rounded once.
    const Floats difference = kHalfPiHigh + q;
    const Floats error = (kHalfPiHigh - difference) + q;
    const Floats g = select(Ints(q) >> 31, difference + (error + kHalfPiLow), q);
    return outGain * Floats(Ints(g) ^ (Ints(u) & int32_t(kSignBit)));
}

inline Floats clipLanes(Floats x, float drive, float bias, float outGain) {
    const Floats u = x * drive + bias;
    // max(u, -1) and min(., 1) as std::max and std::min take them: a NaN u
    // fails both comparisons and passes.
    const Floats floor = select(u < -1.0f, Floats{} - 1.0f, u);
    return outGain * select(1.0f < floor, Floats{} + 1.0f, floor);
}

inline Floats bitcrushLanes(Floats x, float scale, int32_t step, int32_t mask) {
    using Uints = uint32_t __attribute__((vector_size(4 * kWidth)));
    using namespace crushForm;
    // The conversion rounds in the default mode, ties to even, and gives
    // 0x80000000 out of range, as dsp::roundToInt32 does.
#if TUNEPACK_AVX2_COPY
    const Ints rounded = Ints(_mm256_cvtps_epi32(__m256(x * scale)));
#else
    const Ints rounded = Ints(_mm_cvtps_epi32(__m128(x * scale)));
#endif
    Ints k = Ints(Uints(rounded) * uint32_t(step));
    k = select(k > kSampleLimit, Ints{} + kSampleLimit, k);
    k = select(k < -kSampleLimit, Ints{} - kSampleLimit, k);
    return __builtin_convertvector(k ^ mask, Floats) * (1.0f / kSampleScale);
}

// Runs whole(p, n) on the whole vectors of the count samples in place, then
// on a copy of the last partial vector, filled up with zeros.
template <class Whole>
inline void withPartialVector(float* buffer, int count, Whole whole) {
    const int wholeCount = count / kWidth * kWidth;
    whole(buffer, wholeCount);
    if (wholeCount == count) return;
    float last[kWidth] = {};
    const size_t rest = sizeof(float) * size_t(count - wholeCount);
    std::memcpy(last, buffer + wholeCount, rest);
    whole(last, kWidth);
    std::memcpy(buffer + wholeCount, last, rest);
}

// Runs lanes on n samples in place, n a multiple of kWidth.
template <class Lanes>
inline void eachVector(float* buffer, int n, Lanes lanes) {
    for (int i = 0; i < n; i += kWidth) {
        Floats x;
        std::memcpy(&x, buffer + i, sizeof x);
        const Floats y = lanes(x);
        std::memcpy(buffer + i, &y, sizeof y);
    }
}

// The overdrive on n samples in place, n a multiple of kWidth, a block at a
// time in the two passes.
void overdriveVectors(float* buffer, int n, float drive, float bias, float outGain) {
    for (int i = 0; i < n; i += kBlock) {
        const int vectors = std::min(kBlock, n - i) / kWidth;
        Floats numerators[kBlock / kWidth], denominators[kBlock / kWidth];
        for (int k = 0; k < vectors; ++k) {
            Floats x;
            std::memcpy(&x, buffer + i + k * kWidth, sizeof x);
            const Floats m = magnitude(x, drive, bias);
            if (kBranchOnForm && laneBits(reflectedLanes(m)) == 0) {
                Floats square;
                firstTerms(m, numerators[k], denominators[k], square);
            } else {
                eitherTerms(m, numerators[k], denominators[k]);
            }
        }
        for (int k = 0; k < vectors; ++k) {
            Floats x;
            std::memcpy(&x, buffer + i + k * kWidth, sizeof x);
            const Floats y = overdriveOut(x, drive, bias, outGain, numerators[k], denominators[k]);
            std::memcpy(buffer + i + k * kWidth, &y, sizeof y);
        }
    }
}

}  // namespace

void overdrive(float* buffer, int count, float drive, float bias, float outGain) {
    withPartialVector(buffer, count, [=](float* p, int n) { overdriveVectors(p, n, drive, bias, outGain); });
}

void clip(float* buffer, int count, float drive, float bias, float outGain) {
    withPartialVector(buffer, count, [=](float* p, int n) {
        eachVector(p, n, [=](Floats x) { return clipLanes(x, drive, bias, outGain); });
    });
}

void bitcrush(float* buffer, int count, float scale, int32_t step, int32_t mask) {
    withPartialVector(buffer, count, [=](float* p, int n) {
        eachVector(p, n, [=](Floats x) { return bitcrushLanes(x, scale, step, mask); });
    });
}

}  // namespace TUNEPACK_KERNELS
