#include "synth/voice/Shaper.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <emmintrin.h>

#include "synth/Dsp.h"
#include "synth/Elementary.h"

namespace {

constexpr float kPhaseScale = 2147483648.0f;  // 2^31, doubled into a 32-bit step
constexpr float kSampleScale = 32768.0f;
constexpr int32_t kSampleLimit = 32767;
constexpr int kMaskShift = 9;  // the mask flips bits 9 and up of the integer sample
constexpr int32_t kFilterModeBase = 4;  // shaper modes 5..9 are filter modes 1..5

// Adds with a carry out of bit 31: the rate reducer's sampling clock.
inline bool clockCarries(uint32_t& clock, uint32_t step) {
    const uint32_t before = clock;
    clock += step;
    return clock < before;
}

// round(x) as a signed 32-bit integer times the step, wrapping like the
// processor's 32-bit multiply, then clamped to the 16-bit range.
inline int32_t crush(float x, float scale, int32_t step) {
    const uint32_t k = uint32_t(dsp::roundToInt32(x * scale)) * uint32_t(step);
    return std::clamp(int32_t(k), -kSampleLimit, kSampleLimit);
}

// The arctangent's constants are double values inside single-precision
// arithmetic: each product or sum with one is the exact result rounded once
// to a float. Going through double rounds twice, which differs from one
// rounding only when the double lands exactly halfway between two floats;
// there the sign of the remainder the double dropped decides. Such a double
// has its low 28 mantissa bits clear, which the common case tests first.
template <class Remainder>
inline float roundOnce(double r, Remainder remainder) {
    constexpr uint64_t kBelowHalfUlp = 0x0FFFFFFFu;
    const float f = float(r);
    if ((std::bit_cast<uint64_t>(r) & kBelowHalfUlp) != 0 || !std::isfinite(r)) return f;
    const double gap = r - double(f);
    if (gap == 0.0) return f;
    const float other = std::nextafter(f, gap > 0.0 ? INFINITY : -INFINITY);
    if (double(other) - r != gap) return f;
    const double rest = remainder();
    if (rest == 0.0) return f;
    return (rest > 0.0) == (gap > 0.0) ? other : f;
}

inline float mulOnce(float a, double c) {
    const double r = double(a) * c;
    return roundOnce(r, [&] { return std::fma(double(a), c, -r); });
}

inline float addOnce(float a, double c) {
    const double r = double(a) + c;
    return roundOnce(r, [&] {
        // Knuth's two-sum: the exact remainder of the double addition.
        const double aPart = r - c;
        const double cPart = r - aPart;
        return (double(a) - aPart) + (c - cPart);
    });
}

// The arctangent's constants (doubles; see softClip).
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kFirstNumerator = 0.43157974;
constexpr double kReflectedNumerator = 0.431597974;
constexpr double kSquareTerm = 0.76443945;
constexpr double kFourthTerm = 0.05831938;
constexpr uint32_t kSignBit = 0x80000000u;
constexpr int kExponentShift = 23;
constexpr int32_t kExponentOfOne = 127;

// The overdrive four samples at a time in SSE2 registers: the same float
// operations as the scalar form, and its double products and sums in two
// pairs of double lanes. Rounding such a double to a float differs from
// rounding the exact result once only where the double lies exactly halfway
// between two floats: for a normal float result its low 29 bits are then
// 0x10000000. A lane with such a double is marked doubtful, and so is a lane
// whose magnitude is below kTinyInput (but not zero), where the products can
// fall among the subnormal floats; the caller takes those samples through the
// scalar form, which rounds every case once. The sums are of constants above
// 0.05 and never small.
constexpr int kWidth = 4;
constexpr float kTinyInput = 0x1p-30f;  // from here up m^4 x 0.0583 stays normal

// Four doubles (lo: lanes 0 and 1, hi: lanes 2 and 3) rounded to floats.
inline __m128 roundLanes(__m128d lo, __m128d hi, __m128i& doubtful) {
    const __m128i kLowBits = _mm_set1_epi32(0x1FFFFFFF);
    const __m128i kHalfway = _mm_set1_epi32(0x10000000);
    // The low 32-bit halves of the four doubles.
    const __m128i low = _mm_castps_si128(_mm_shuffle_ps(_mm_castpd_ps(lo), _mm_castpd_ps(hi), _MM_SHUFFLE(2, 0, 2, 0)));
    doubtful = _mm_or_si128(doubtful, _mm_cmpeq_epi32(_mm_and_si128(low, kLowBits), kHalfway));
    return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

inline __m128 mulOnce(__m128 a, double c, __m128i& doubtful) {
    const __m128d cc = _mm_set1_pd(c);
    return roundLanes(_mm_mul_pd(_mm_cvtps_pd(a), cc), _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(a, a)), cc), doubtful);
}

inline __m128 addOnce(__m128 a, double c, __m128i& doubtful) {
    const __m128d cc = _mm_set1_pd(c);
    return roundLanes(_mm_add_pd(_mm_cvtps_pd(a), cc), _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(a, a)), cc), doubtful);
}

inline __m128 select(__m128 mask, __m128 a, __m128 b) {
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

// outGain x g(x x drive + bias) for four samples; doubtful lanes are all ones.
// Groups that take one form only (the common case: neighbouring samples are
// alike) skip the other form's work.
inline __m128 overdriveLanes(__m128 x, float drive, float bias, float outGain, __m128i& doubtful) {
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 signBit = _mm_castsi128_ps(_mm_set1_epi32(int32_t(kSignBit)));
    const __m128 u = _mm_add_ps(_mm_mul_ps(x, _mm_set1_ps(drive)), _mm_set1_ps(bias));
    const __m128 m = _mm_andnot_ps(signBit, u);
    const __m128 m2 = _mm_mul_ps(m, m);
    const __m128 m4 = _mm_mul_ps(m2, m2);
    const __m128i exponent = _mm_srli_epi32(_mm_castps_si128(m), kExponentShift);
    const __m128 reflected = _mm_castsi128_ps(_mm_cmpeq_epi32(exponent, _mm_set1_epi32(kExponentOfOne)));
    const int reflectedLanes = _mm_movemask_ps(reflected);
    doubtful = _mm_castps_si128(_mm_and_ps(_mm_cmplt_ps(m, _mm_set1_ps(kTinyInput)), _mm_cmpneq_ps(m, _mm_setzero_ps())));
    const __m128 square = mulOnce(m2, kSquareTerm, doubtful);
    __m128 g;
    if (reflectedLanes == 0) {
        const __m128 numerator = _mm_mul_ps(m, _mm_add_ps(one, mulOnce(m2, kFirstNumerator, doubtful)));
        const __m128 denominator = _mm_add_ps(_mm_add_ps(one, square), mulOnce(m4, kFourthTerm, doubtful));
        g = _mm_div_ps(numerator, denominator);
    } else if (reflectedLanes == 0xF) {
        const __m128 numerator = _mm_mul_ps(m, addOnce(m2, kReflectedNumerator, doubtful));
        const __m128 denominator = addOnce(_mm_add_ps(m4, square), kFourthTerm, doubtful);
        g = addOnce(_mm_xor_ps(_mm_div_ps(numerator, denominator), signBit), kHalfPi, doubtful);
    } else {
        // A doubt from the other form's work only makes the scalar form take
        // the lane again: harmless, and rare.
        const __m128 numerator1 = _mm_mul_ps(m, _mm_add_ps(one, mulOnce(m2, kFirstNumerator, doubtful)));
        const __m128 denominator1 = _mm_add_ps(_mm_add_ps(one, square), mulOnce(m4, kFourthTerm, doubtful));
        const __m128 numerator2 = _mm_mul_ps(m, addOnce(m2, kReflectedNumerator, doubtful));
        const __m128 denominator2 = addOnce(_mm_add_ps(m4, square), kFourthTerm, doubtful);
        const __m128 q =
            _mm_div_ps(select(reflected, numerator2, numerator1), select(reflected, denominator2, denominator1));
        g = select(reflected, addOnce(_mm_xor_ps(q, signBit), kHalfPi, doubtful), q);
    }
    return _mm_mul_ps(_mm_set1_ps(outGain), _mm_xor_ps(g, _mm_and_ps(u, signBit)));
}

}  // namespace

// atan(u) by one of two rational forms, chosen by the exponent byte of u read
// as a signed byte: the reflected form (pi/2 minus the first form at 1/m, with
// its slightly different constant 0.431597974) serves only 1 <= |u| < 2; every
// other value, including |u| >= 2, takes the first form. Below 2 the error is
// within 2e-5 of atan; from 2 on the first form peaks near 3 (1.16256) and
// falls back toward 0, so strong drive folds loud signals back toward silence.
float Shaper::softClip(float u) {
    const uint32_t b = std::bit_cast<uint32_t>(u);
    const float m = std::fabs(u);
    const float m2 = m * m;
    const float m4 = m2 * m2;
    const auto exponent = static_cast<int8_t>(static_cast<uint8_t>(b >> kExponentShift));
    float g;
    if (exponent == kExponentOfOne) {
        const float numerator = m * addOnce(m2, kReflectedNumerator);
        const float denominator = addOnce(m4 + mulOnce(m2, kSquareTerm), kFourthTerm);
        g = addOnce(-(numerator / denominator), kHalfPi);
    } else {
        const float numerator = m * (1.0f + mulOnce(m2, kFirstNumerator));
        const float denominator = (1.0f + mulOnce(m2, kSquareTerm)) + mulOnce(m4, kFourthTerm);
        g = numerator / denominator;
    }
    return (b & kSignBit) ? -g : g;
}

void Shaper::init() {
    holdPhase = 0;
    holdLeft = 0.0f;
    holdRight = 0.0f;
    filterA.init();
    filterB.init();
    memo = {};
}

void Shaper::setParams(const float* p, const RateConstants& rc) {
    if (memo.same(p)) return;
    mode = dsp::roundToInt(p[0]);
    // Modes beyond 9 have no meaning; they are taken as off.
    if (mode < Off || mode > Peak) mode = Off;
    drive = dsp::pow2((p[1] - 32.0f) * (1.0f / 16.0f));
    const float a = p[2];
    const float b = p[3];
    switch (mode) {
    case Overdrive:
        // Scaled by the exact arctangent so that u = drive (an input of 1
        // without bias) comes out at about A / 128.
        outGain = (a * (1.0f / 128.0f)) / float(dsp::atanDouble(double(drive)));
        bias = (b - 64.0f) * (1.0f / 128.0f) * 2.0f * drive;
        break;
    case Clip:
        outGain = a * (1.0f / 128.0f);
        bias = (b - 64.0f) * (1.0f / 128.0f) * 2.0f * drive;
        break;
    case Bitcrush: {
        const float s = a * 256.0f + 1.0f;
        crushStep = dsp::roundToInt(s);
        crushScale = drive * kSampleScale / s;
        crushMask = dsp::roundToInt(b) * (1 << kMaskShift);
        break;
    }
    case SampleRate: {
        // r is the fraction of samples taken: 1/1024 at A = 0, 1/32 at 64.
        // At A = 128, r x 2^31 converts to 0x80000000 and doubles to 0: the
        // clock never carries and the output holds.
        const float r = dsp::tenOctaves(a);
        holdStep = 2u * uint32_t(dsp::roundToInt32(r * kPhaseScale));
        break;
    }
    case LowPass:
    case BandPass:
    case HighPass:
    case Notch:
    case Peak: {
        const float filterParams[3] = {float(mode - kFilterModeBase), a, b};
        filterA.setParams(filterParams, rc);
        filterB.setParams(filterParams, rc);
        break;
    }
    default:
        break;
    }
}

void Shaper::shapeSamples(float* buffer, int count) const {
    switch (mode) {
    case Overdrive: {
        // Locals: the stores into the buffer could otherwise reach the record.
        const float gain = outGain, inGain = drive, offset = bias;
        int i = 0;
        for (; i + kWidth <= count; i += kWidth) {
            const __m128 x = _mm_loadu_ps(buffer + i);
            __m128i doubtful;
            _mm_storeu_ps(buffer + i, overdriveLanes(x, inGain, offset, gain, doubtful));
            const int marked = _mm_movemask_ps(_mm_castsi128_ps(doubtful));
            if (marked == 0) continue;
            alignas(16) float in[kWidth];
            _mm_store_ps(in, x);
            for (int l = 0; l < kWidth; ++l)
                if (marked >> l & 1) buffer[i + l] = gain * softClip(in[l] * inGain + offset);
        }
        for (; i < count; ++i) buffer[i] = gain * softClip(buffer[i] * inGain + offset);
        break;
    }
    case Clip:
        for (int i = 0; i < count; ++i)
            buffer[i] = outGain * std::min(std::max(buffer[i] * drive + bias, -1.0f), 1.0f);
        break;
    case Bitcrush:
        // The mask can throw a sample well beyond +-1 (-1 XOR 65536 = -65537).
        for (int i = 0; i < count; ++i)
            buffer[i] = float(crush(buffer[i], crushScale, crushStep) ^ crushMask) * (1.0f / kSampleScale);
        break;
    default:
        break;
    }
}

template <int Channels>
void Shaper::renderFrames(float* buffer, int n) {
    switch (mode) {
    case Overdrive:
    case Clip:
    case Bitcrush:
        shapeSamples(buffer, Channels * n);
        break;
    case SampleRate:
        // The taken sample is output at once and repeated until the next
        // carry. One clock serves both sides.
        for (int i = 0; i < n; ++i) {
            float* frame = buffer + Channels * i;
            if (clockCarries(holdPhase, holdStep)) {
                holdLeft = frame[0];
                if constexpr (Channels == 2) holdRight = frame[1];
            }
            frame[0] = holdLeft;
            if constexpr (Channels == 2) frame[1] = holdRight;
        }
        break;
    case LowPass:
    case BandPass:
    case HighPass:
    case Notch:
    case Peak:
        filterA.stride = Channels;
        filterA.render(buffer, buffer, n);
        if constexpr (Channels == 2) {
            filterB.stride = Channels;
            filterB.render(buffer + 1, buffer + 1, n);
        }
        break;
    default:
        break;
    }
}

void Shaper::renderMono(float* buffer, int n) { renderFrames<1>(buffer, n); }

StateVariableFilter* Shaper::monoFilter() {
    if (mode < LowPass || mode > Peak) return nullptr;
    filterA.stride = 1;
    return &filterA;
}

void Shaper::renderStereo(float* buffer, int n) { renderFrames<2>(buffer, n); }
