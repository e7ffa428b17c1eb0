// The shaper's overdrive over a block of samples, in its two builds
// (synth/CpuFeatures.h): four samples to a vector with SSE2, eight with AVX2,
// each sample the same to the bit as Shaper::softClip gives it alone
// (bench/overdrive-check compares them on every float input).
#pragma once

#include <bit>
#include <cstdint>

// The arctangent approximation's constants: doubles inside single-precision
// arithmetic (Shaper::softClip).
namespace softClipForm {
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kFirstNumerator = 0.43157974;
constexpr double kReflectedNumerator = 0.431597974;
constexpr double kSquareTerm = 0.76443945;
constexpr double kFourthTerm = 0.05831938;
constexpr uint32_t kSignBit = 0x80000000u;
constexpr int kExponentShift = 23;
constexpr int32_t kExponentOfOne = 127;  // the reflected form's exponent

// A product of a float with one of the first form's constants, worked out in
// double and then rounded to a float, is rounded twice, which differs from
// rounding it once only where the double lands exactly halfway between two
// floats. That depends on the float's mantissa alone (a power of two moves
// the product, not its bits): of the 2^23 mantissas, one lands there with
// kFirstNumerator, three with kFourthTerm, none with kSquareTerm. With the
// double one step below kFirstNumerator or kFourthTerm every mantissa's
// product rounds, through double, as the exact product with the constant
// rounds once (bench/overdrive-check tries them all).
consteval double oneStepBelow(double c) { return std::bit_cast<double>(std::bit_cast<uint64_t>(c) - 1); }
constexpr double kFirstNumeratorProduct = oneStepBelow(kFirstNumerator);
constexpr double kSquareTermProduct = kSquareTerm;
constexpr double kFourthTermProduct = oneStepBelow(kFourthTerm);
}  // namespace softClipForm

// buffer[i] = outGain x softClip(buffer[i] x drive + bias) for count samples.
namespace sse2 {
void overdrive(float* buffer, int count, float drive, float bias, float outGain);
}
namespace avx2 {
void overdrive(float* buffer, int count, float drive, float bias, float outGain);
}
