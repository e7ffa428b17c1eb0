// The compressor's passes that run across the samples of a frame, in the two
// builds of synth/CpuFeatures.h: four floats to a vector with SSE2, eight
// with AVX2, each lane doing what the one-sample form does.
#pragma once

#include <cstdint>

// Levels and gains as Compressor's passes hand them over:
// - targetGains: each of count detector values in place by its target gain,
//   1 below the threshold, otherwise 1 / (1 + (v - 1) ratio), compared as bit
//   patterns, unsigned (for the non-negative levels the detector gives, the
//   same as v < 1). With rms the values are running sums, first turned into
//   levels: sqrt(sum > 0 ? sum : 0) x rootScale x scale (rounding in a
//   running sum can leave it a little below zero once loud input has given
//   way to silence; such a sum reads as zero).
// - delayThroughGains: count floats of the look-ahead line (a stretch where
//   no two share a slot): each slot read, times outGain, replaced by the
//   input times inGain, and the input replaced by the delayed value times its
//   gain.
namespace sse2 {
void targetGains(float* values, int count, bool rms, float rootScale, float scale, float ratio);
void delayThroughGains(float* x, float* line, const float* gains, int count, float inGain, float outGain);
}  // namespace sse2
namespace avx2 {
void targetGains(float* values, int count, bool rms, float rootScale, float scale, float ratio);
void delayThroughGains(float* x, float* line, const float* gains, int count, float inGain, float outGain);
}  // namespace avx2
