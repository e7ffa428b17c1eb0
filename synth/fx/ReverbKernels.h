// The reverb's two networks over a frame, in the two builds of
// synth/CpuFeatures.h: each comb and allpass block in SSE2 lanes side by side
// for the two sides, or with AVX2 both sides in one register. Every lane does
// the one-sample steps of its side in their order.
#pragma once

#include <cstdint>

#include "synth/fx/Reverb.h"

// Line lengths in samples, per side in the order of the positions. They are
// fixed: the reverb sounds slightly different at other sample rates.
constexpr int32_t kReverbLineLengths[2][kReverbLinesPerSide] = {
    {1309, 1635, 1811, 1926, 220, 74},
    {1327, 1631, 1833, 1901, 205, 77},
};

// Both networks for n samples of the bus, adding into the stereo mix, the
// positions and states moving on.
namespace sse2 {
void runNetworks(Reverb& r, const float* bus, float* out, int n);
}  // namespace sse2
namespace avx2 {
void runNetworks(Reverb& r, const float* bus, float* out, int n);
}  // namespace avx2
