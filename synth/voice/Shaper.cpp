#include "synth/voice/Shaper.h"

#include <bit>
#include <cmath>

#include "synth/CpuFeatures.h"
#include "synth/Dsp.h"
#include "synth/Elementary.h"
#include "synth/voice/ShaperKernels.h"

namespace {

constexpr float kPhaseScale = 2147483648.0f;  // 2^31, doubled into a 32-bit step
constexpr int kMaskShift = 9;  // the mask flips bits 9 and up of the integer sample
constexpr int32_t kFilterModeBase = 4;  // shaper modes 5..9 are filter modes 1..5

// Adds with a carry out of bit 31: the rate reducer's sampling clock.
inline bool clockCarries(uint32_t& clock, uint32_t step) {
    const uint32_t before = clock;
    clock += step;
    return clock < before;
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

}  // namespace

// atan(u) by one of two rational forms, chosen by the exponent byte of u read
// as a signed byte: the reflected form (pi/2 minus the first form at 1/m, with
// its slightly different constant 0.431597974) serves only 1 <= |u| < 2; every
// other value, including |u| >= 2, takes the first form. Below 2 the error is
// within 2e-5 of atan; from 2 on the first form peaks near 3 (1.16256) and
// falls back toward 0, so strong drive folds loud signals back toward silence.
float Shaper::softClip(float u) {
    using namespace softClipForm;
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
        crushScale = drive * crushForm::kSampleScale / s;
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
    case Overdrive:
        (cpu::hasAvx2() ? avx2::overdrive : sse2::overdrive)(buffer, count, drive, bias, outGain);
        break;
    case Clip:
        (cpu::hasAvx2() ? avx2::clip : sse2::clip)(buffer, count, drive, bias, outGain);
        break;
    case Bitcrush:
        // The mask can throw a sample well beyond +-1 (-1 XOR 65536 = -65537).
        (cpu::hasAvx2() ? avx2::bitcrush : sse2::bitcrush)(buffer, count, crushScale, crushStep, crushMask);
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
        if constexpr (Channels == 2) {
            StateVariableFilter::renderStereo(filterA, filterB, buffer, n);
        } else {
            filterA.stride = 1;
            filterA.render(buffer, buffer, n);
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
