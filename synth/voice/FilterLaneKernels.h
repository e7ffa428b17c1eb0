// The kernel behind renderFilterLanes, in its two builds (synth/CpuFeatures.h):
// four lanes to a vector with SSE2, eight with AVX2.
#pragma once

#include "synth/voice/FilterLanes.h"

// The most filters one kernel call takes.
constexpr int kMaxFilterLanes = 64;

// Runs filters (1 to kMaxFilterLanes, none in a through mode, all with stride
// 1) over n samples, each in a lane of its own, in stageCount stages (1 to
// kMaxFilterStages, none empty): stage s is jobs [stageEnd[s - 1],
// stageEnd[s]) (from 0 for the first), which may read what the earlier
// stages write and run s blocks of samples behind the first in the same pass.
namespace sse2 {
void runFilterLanes(const FilterJob* const* jobs, const int* stageEnd, int stageCount, int n);
}
namespace avx2 {
void runFilterLanes(const FilterJob* const* jobs, const int* stageEnd, int stageCount, int n);
}
