#include "synth/voice/ShaperKernels.h"

#include <immintrin.h>

#include <cstring>

#include "synth/CpuFeatures.h"
#include "synth/voice/Shaper.h"

namespace TUNEPACK_KERNELS {

namespace {

using namespace softClipForm;

// kWidth samples at a time: the same float operations as Shaper::softClip,
// its double products and sums in double lanes, half as many to a register.
// Rounding such a double to a float differs from rounding the exact result
// once only where the double lies exactly halfway between two floats: for a
// normal float result its low 29 bits are then 0x10000000. A lane with such a
// double is marked doubtful, and so is a lane whose magnitude is below
// kTinyInput (but not zero), where the products can fall among the subnormal
// floats; those samples go through softClip, which rounds every case once.
// The sums add constants above 0.05 to non-negative values and are never small.
constexpr int kWidth = cpu::kVectorFloats;
using Floats = float __attribute__((vector_size(4 * kWidth)));
using Ints = int32_t __attribute__((vector_size(4 * kWidth)));
using Doubles = double __attribute__((vector_size(4 * kWidth)));  // half the lanes
constexpr float kTinyInput = 0x1p-30f;  // from here up m^4 x 0.0583 stays normal

// The lanes as doubles: lanes 0 to kWidth/2 - 1 in lo, the rest in hi.
inline void widen(Floats a, Doubles& lo, Doubles& hi) {
#if TUNEPACK_AVX2_COPY
    lo = _mm256_cvtps_pd(_mm256_castps256_ps128(__m256(a)));
    hi = _mm256_cvtps_pd(_mm256_extractf128_ps(__m256(a), 1));
#else
    lo = _mm_cvtps_pd(__m128(a));
    hi = _mm_cvtps_pd(_mm_movehl_ps(__m128(a), __m128(a)));
#endif
}

// lo and hi rounded to floats; lanes whose double is halfway between two
// floats are marked in doubtful.
inline Floats narrow(Doubles lo, Doubles hi, Ints& doubtful) {
#if TUNEPACK_AVX2_COPY
    const Floats f = Floats(_mm256_set_m128(_mm256_cvtpd_ps(__m256d(hi)), _mm256_cvtpd_ps(__m256d(lo))));
    // The low 32-bit halves of the doubles, in lane order.
    const __m256 pairs = _mm256_shuffle_ps(__m256(lo), __m256(hi), _MM_SHUFFLE(2, 0, 2, 0));
    const Ints low = Ints(_mm256_permute4x64_pd(__m256d(pairs), _MM_SHUFFLE(3, 1, 2, 0)));
#else
    const Floats f = Floats(_mm_movelh_ps(_mm_cvtpd_ps(__m128d(lo)), _mm_cvtpd_ps(__m128d(hi))));
    const Ints low = Ints(_mm_shuffle_ps(__m128(lo), __m128(hi), _MM_SHUFFLE(2, 0, 2, 0)));
#endif
    constexpr int32_t kLowBits = 0x1FFFFFFF, kHalfway = 0x10000000;
    doubtful |= (low & kLowBits) == kHalfway;
    return f;
}

inline Floats mulOnce(Floats a, double c, Ints& doubtful) {
    Doubles lo, hi;
    widen(a, lo, hi);
    return narrow(lo * c, hi * c, doubtful);
}

inline Floats addOnce(Floats a, double c, Ints& doubtful) {
    Doubles lo, hi;
    widen(a, lo, hi);
    return narrow(lo + c, hi + c, doubtful);
}

inline Floats select(Ints mask, Floats a, Floats b) {
    return Floats((mask & Ints(a)) | (~mask & Ints(b)));
}

inline int laneBits(Ints mask) {
#if TUNEPACK_AVX2_COPY
    return _mm256_movemask_ps(__m256(mask));
#else
    return _mm_movemask_ps(__m128(mask));
#endif
}

// outGain x g(x x drive + bias); doubtful lanes are all ones. Groups that take
// one form only (the common case: neighbouring samples are alike) skip the
// other form's work.
inline Floats overdriveLanes(Floats x, float drive, float bias, float outGain, Ints& doubtful) {
    constexpr int kAllLanes = (1 << kWidth) - 1;
    const Ints signBit = Ints{} + int32_t(kSignBit);
    const Floats u = x * drive + bias;
    const Floats m = Floats(Ints(u) & ~signBit);
    const Floats m2 = m * m;
    const Floats m4 = m2 * m2;
    const Ints reflected = (Ints(m) >> kExponentShift) == kExponentOfOne;
    const int reflectedLanes = laneBits(reflected);
    doubtful = (m < kTinyInput) & (m != 0.0f);
    const Floats square = mulOnce(m2, kSquareTerm, doubtful);
    Floats g;
    if (reflectedLanes == 0) {
        const Floats numerator = m * (1.0f + mulOnce(m2, kFirstNumerator, doubtful));
        const Floats denominator = (1.0f + square) + mulOnce(m4, kFourthTerm, doubtful);
        g = numerator / denominator;
    } else if (reflectedLanes == kAllLanes) {
        const Floats numerator = m * addOnce(m2, kReflectedNumerator, doubtful);
        const Floats denominator = addOnce(m4 + square, kFourthTerm, doubtful);
        g = addOnce(-(numerator / denominator), kHalfPi, doubtful);
    } else {
        // A doubt from the other form's work only sends the lane through
        // softClip: harmless, and rare.
        const Floats numerator1 = m * (1.0f + mulOnce(m2, kFirstNumerator, doubtful));
        const Floats denominator1 = (1.0f + square) + mulOnce(m4, kFourthTerm, doubtful);
        const Floats numerator2 = m * addOnce(m2, kReflectedNumerator, doubtful);
        const Floats denominator2 = addOnce(m4 + square, kFourthTerm, doubtful);
        const Floats q = select(reflected, numerator2, numerator1) / select(reflected, denominator2, denominator1);
        g = select(reflected, addOnce(-q, kHalfPi, doubtful), q);
    }
    return outGain * Floats(Ints(g) ^ (Ints(u) & signBit));
}

}  // namespace

void overdrive(float* buffer, int count, float drive, float bias, float outGain) {
    int i = 0;
    for (; i + kWidth <= count; i += kWidth) {
        Floats x;
        std::memcpy(&x, buffer + i, sizeof x);
        Ints doubtful;
        const Floats y = overdriveLanes(x, drive, bias, outGain, doubtful);
        std::memcpy(buffer + i, &y, sizeof y);
        const int marked = laneBits(doubtful);
        if (marked == 0) continue;
        for (int l = 0; l < kWidth; ++l)
            if (marked >> l & 1) buffer[i + l] = outGain * Shaper::softClip(x[l] * drive + bias);
    }
    for (; i < count; ++i) buffer[i] = outGain * Shaper::softClip(buffer[i] * drive + bias);
}

}  // namespace TUNEPACK_KERNELS
