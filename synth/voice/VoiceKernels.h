// The voice's amplifier, in its two builds (synth/CpuFeatures.h): four
// samples at a time with SSE2, eight with AVX2. For each of n samples, s =
// x[i] x gain[i], then s x left and s x right, interleaved into pairs (left
// then right) and added to what the pairs hold, or with first stored as +0
// plus them (what adding into pairs of +0 gives). Returns the samples'
// dsp::tameCarries, OR-ed together.
#pragma once

#include <cstdint>

namespace sse2 {
uint32_t amplify(const float* x, const float* gain, float left, float right, float* pairs, int n, bool first);
}
namespace avx2 {
uint32_t amplify(const float* x, const float* gain, float left, float right, float* pairs, int n, bool first);
}
