#include "synth/voice/FilterLanes.h"

#include <cstdint>

#include "synth/CpuFeatures.h"
#include "synth/voice/FilterLaneKernels.h"

void renderFilterLanes(const FilterJob* jobs, int count, int n) {
    constexpr int32_t kModeBits = 7;
    const auto run = cpu::hasAvx2() ? avx2::runFilterLanes : sse2::runFilterLanes;
    const FilterJob* lanes[kMaxFilterLanes];
    int laneCount = 0;
    for (int k = 0; k < count; ++k) {
        const StateVariableFilter& filter = *jobs[k].filter;
        const int32_t m = filter.mode & kModeBits;
        if (m == StateVariableFilter::Through || m > StateVariableFilter::Peak || filter.stride != 1) {
            jobs[k].filter->render(jobs[k].source, jobs[k].destination, n);
            continue;
        }
        lanes[laneCount++] = &jobs[k];
        if (laneCount == kMaxFilterLanes) {
            run(lanes, laneCount, n);
            laneCount = 0;
        }
    }
    if (laneCount > 0) run(lanes, laneCount, n);
}
