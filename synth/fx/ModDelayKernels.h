// The modulated delay's sounding renders, in the two builds of
// synth/CpuFeatures.h: four samples at a time with SSE2, eight with AVX2
// where the taps allow, each lane doing what the one-sample step does.
#pragma once

#include "synth/fx/MasterCut.h"
#include "synth/fx/ModDelay.h"

// sweepInsert: n interleaved stereo frames of the buffer replaced by the
// unit's output. sweepSend: n samples of the mono bus into both sides, the
// outputs added into the mix and then, with a cut, each frame through it.
// The phase and the write position move on.
namespace sse2 {
void sweepInsert(ModDelay& d, float* buffer, int n);
void sweepSend(ModDelay& d, const float* bus, float* masterMix, int n, MasterCut* cut);
}  // namespace sse2
namespace avx2 {
void sweepInsert(ModDelay& d, float* buffer, int n);
void sweepSend(ModDelay& d, const float* bus, float* masterMix, int n, MasterCut* cut);
}  // namespace avx2
