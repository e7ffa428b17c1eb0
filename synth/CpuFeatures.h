// Which vector instructions the kernels may use, decided at run time. The
// kernels that have a wider form are built twice (the baseline SSE2 of every
// x86-64 processor, and AVX2 without FMA: see tunepack_avx2_copies in the top
// CMakeLists.txt); both forms do the same operations in the same order per
// lane, so the choice never changes a sample.
#pragma once

// A source built twice names its kernels' namespace with TUNEPACK_KERNELS:
// sse2 in the baseline build, avx2 in the second (which also defines
// TUNEPACK_AVX2_COPY). Declare a kernel in both namespaces and call it through
// cpu::hasAvx2(). cpu::kVectorFloats is the build's register width in floats.
#if TUNEPACK_AVX2_COPY
#define TUNEPACK_KERNELS avx2
#else
#define TUNEPACK_KERNELS sse2
#endif

namespace cpu {

#if TUNEPACK_AVX2_COPY
constexpr int kVectorFloats = 8;
#else
constexpr int kVectorFloats = 4;
#endif

// True when the processor runs AVX2 (and the system saves its registers) and
// the baseline has not been forced. Any thread may call it.
bool hasAvx2();

// Pins the baseline kernels (true) whatever the processor offers, or lets the
// processor decide again (false): for front ends and tests that compare the
// two. Call it before rendering, not while another thread renders.
void forceBaseline(bool baseline);

}  // namespace cpu
