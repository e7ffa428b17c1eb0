// The modulated delay's sounding insert render, in the two builds of
// synth/CpuFeatures.h: four samples at a time with SSE2, eight with AVX2
// where the taps allow, each lane doing what the one-sample step does.
#pragma once

#include "synth/fx/ModDelay.h"

// n interleaved stereo frames of the buffer replaced by the unit's output;
// the phase and the write position move on.
namespace sse2 {
void sweepInsert(ModDelay& d, float* buffer, int n);
}  // namespace sse2
namespace avx2 {
void sweepInsert(ModDelay& d, float* buffer, int n);
}  // namespace avx2
