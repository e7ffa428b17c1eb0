// The shaper's sample-by-sample modes over a block of samples, in their two
// builds (synth/CpuFeatures.h): four samples to a vector with SSE2, eight
// with AVX2. The overdrive gives each sample the same to the bit as
// Shaper::softClip gives it alone (bench/overdrive-check compares them on
// every float input).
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

// The bit crusher's 16-bit sample scale and its clamp.
namespace crushForm {
constexpr float kSampleScale = 32768.0f;
constexpr int32_t kSampleLimit = 32767;
}  // namespace crushForm

// Each for count samples in place:
// - overdrive: outGain x softClip(x x drive + bias);
// - clip: outGain x min(max(x x drive + bias, -1), 1), NaN passing;
// - bitcrush: k = round(x x scale) as a signed 32-bit integer (out of range:
//   0x80000000), times step wrapping in 32 bits, clamped to +-32767, XOR
//   mask, over 32768.
namespace sse2 {
void overdrive(float* buffer, int count, float drive, float bias, float outGain);
void clip(float* buffer, int count, float drive, float bias, float outGain);
void bitcrush(float* buffer, int count, float scale, int32_t step, int32_t mask);
}  // namespace sse2
namespace avx2 {
void overdrive(float* buffer, int count, float drive, float bias, float outGain);
void clip(float* buffer, int count, float drive, float bias, float outGain);
void bitcrush(float* buffer, int count, float scale, int32_t step, int32_t mask);
}  // namespace avx2
