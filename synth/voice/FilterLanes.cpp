#include "synth/voice/FilterLanes.h"

#include <cstdint>

#include "synth/CpuFeatures.h"
#include "synth/voice/FilterLaneKernels.h"

namespace {

// Filters the lanes do not take: through modes (a copy at most) and strided
// buffers.
bool runsAlone(const StateVariableFilter& filter) {
    constexpr int32_t kModeBits = 7;
    const int32_t m = filter.mode & kModeBits;
    return m == StateVariableFilter::Through || m > StateVariableFilter::Peak || filter.stride != 1;
}

// A through filter in place writes nothing, whenever it runs.
bool writesNothing(const FilterJob& job) {
    constexpr int32_t kModeBits = 7;
    const int32_t m = job.filter->mode & kModeBits;
    const bool through = m == StateVariableFilter::Through || m > StateVariableFilter::Peak;
    return through && job.source == job.destination && !job.blend;
}

}  // namespace

void renderFilterJob(const FilterJob& job, int from, int to) {
    if (!job.blend) return job.filter->render(job.source + from, job.destination + from, to - from);
    for (int i = from; i < to; ++i) job.destination[i] = job.source[i] * job.sourceMix + job.blend[i] * job.blendMix;
    job.filter->render(job.destination + from, job.destination + from, to - from);
}

void renderFilterLanes(const FilterStage* stages, int stageCount, int n) {
    // Both kernels give the same bits; AVX2's eight lanes run passes of any
    // size at least as fast as SSE2's four (measured from 1 to 64 filters).
    const auto kernel = cpu::hasAvx2() ? avx2::runFilterLanes : sse2::runFilterLanes;
    // A pass: up to kMaxFilterLanes lanes, in stages that end at stageEnd.
    const FilterJob* lanes[kMaxFilterLanes];
    int stageEnd[kMaxFilterStages];
    int count = 0, passStages = 0;
    auto runPass = [&] {
        if (count > 0) kernel(lanes, stageEnd, passStages, n);
        count = passStages = 0;
    };
    for (int s = 0; s < stageCount; ++s) {
        const FilterStage& stage = stages[s];
        // What a filter outside the lanes writes, it writes at once: the
        // stages before must have run, and no lane of its stage reads it.
        bool writes = false;
        for (int k = 0; k < stage.count; ++k)
            writes |= runsAlone(*stage.jobs[k].filter) && !writesNothing(stage.jobs[k]);
        if (writes) runPass();
        for (int k = 0; k < stage.count; ++k)
            if (runsAlone(*stage.jobs[k].filter)) renderFilterJob(stage.jobs[k], 0, n);
        // A stage that fills the pass goes on in the next, as its first stage.
        int from = count;
        for (int k = 0; k < stage.count; ++k) {
            if (runsAlone(*stage.jobs[k].filter)) continue;
            if (count == kMaxFilterLanes) {
                if (count > from) stageEnd[passStages++] = count;
                runPass();
                from = 0;
            }
            lanes[count++] = &stage.jobs[k];
        }
        if (count > from) stageEnd[passStages++] = count;
    }
    runPass();
}
