// The box-filtered triangle/saw and pulse, the sine and the FM of
// Oscillator::render, in their two builds (synth/CpuFeatures.h): four samples
// at a time with SSE2, eight with AVX2. Each combines n samples of the
// oscillator's wave into the buffer (multiplied in ring mode, else added; FM
// replaces it, or rings with it); the phase is left to the caller, and so
// are the phase fractions of the increment (d) and of the color threshold
// (w) that the box-filtered waves take.
#pragma once

#include "synth/voice/Oscillator.h"

namespace sse2 {
void renderSaw(const Oscillator& o, float d, float w, bool ring, float* buffer, int n);
void renderPulse(const Oscillator& o, float d, float w, bool ring, float* buffer, int n);
void renderSine(const Oscillator& o, bool ring, float* buffer, int n);
void renderFm(const Oscillator& o, bool ring, float* buffer, int n);
}  // namespace sse2
namespace avx2 {
void renderSaw(const Oscillator& o, float d, float w, bool ring, float* buffer, int n);
void renderPulse(const Oscillator& o, float d, float w, bool ring, float* buffer, int n);
void renderSine(const Oscillator& o, bool ring, float* buffer, int n);
void renderFm(const Oscillator& o, bool ring, float* buffer, int n);
}  // namespace avx2
