// The shaper's overdrive over a block of samples, in its two builds
// (synth/CpuFeatures.h): four samples to a vector with SSE2, eight with AVX2,
// each sample the same to the bit as Shaper::softClip gives it alone.
#pragma once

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
}  // namespace softClipForm

// buffer[i] = outGain x softClip(buffer[i] x drive + bias) for count samples.
namespace sse2 {
void overdrive(float* buffer, int count, float drive, float bias, float outGain);
}
namespace avx2 {
void overdrive(float* buffer, int count, float drive, float bias, float outGain);
}
