// The kernel behind renderFilterLanes, in its two builds (synth/CpuFeatures.h):
// four lanes to a vector with SSE2, eight with AVX2.
#pragma once

#include "synth/voice/FilterLanes.h"

// The most filters one kernel call takes.
constexpr int kMaxFilterLanes = 64;

// Runs count filters (1 to kMaxFilterLanes, none in a through mode, all with
// stride 1) over n samples, each in a lane of its own: jobs [0, firstCount)
// first, and jobs [firstCount, count), which may read what the first write,
// one block of samples behind them in the same pass.
namespace sse2 {
void runFilterLanes(const FilterJob* const* jobs, int firstCount, int count, int n);
}
namespace avx2 {
void runFilterLanes(const FilterJob* const* jobs, int firstCount, int count, int n);
}
