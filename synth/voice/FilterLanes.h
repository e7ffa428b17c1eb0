// The voice filters of many voices at once, side by side in vector lanes: one
// lane per filter, every lane doing exactly what StateVariableFilter::render
// does, operation for operation, so the samples are the same to the bit. A
// filter carries its state from sample to sample, so its own samples cannot
// share a vector; the filters of different voices can.
#pragma once

#include <type_traits>

#include "synth/voice/StateVariableFilter.h"

// One filter to run over a frame: source to destination, which may be the
// same buffer (read before written at each sample). Filters of one stage may
// not write what another filter of the same stage reads. With a blend (not
// null), the filter's input is source x sourceMix + blend x blendMix instead
// (the mix of a voice's two filters in parallel routing), computed sample by
// sample as the voice computes it; blend jobs read and write whole stride-1
// buffers. Made without a value, a job is left unset, so that the engine's
// lists of jobs cost nothing to make.
struct FilterJob {
    StateVariableFilter* filter;
    const float* source;
    float* destination;
    const float* blend;
    float sourceMix;
    float blendMix;

    FilterJob() = default;
    FilterJob(StateVariableFilter* f, const float* from, float* to, const float* mixed = nullptr,
              float fromMix = 1.0f, float mixedMix = 0.0f)
        : filter(f), source(from), destination(to), blend(mixed), sourceMix(fromMix), blendMix(mixedMix) {}
};
static_assert(std::is_trivially_default_constructible_v<FilterJob>);

// The jobs of one stage: a stage may read what the stages before it write.
struct FilterStage {
    const FilterJob* jobs;
    int count;
};

constexpr int kMaxFilterStages = 3;

// Runs every job of the stages (at most kMaxFilterStages) over n samples, in
// as few passes as it can: a later stage runs a block of samples behind the
// one before it in the same pass, so that the chains of all overlap. Filters
// in through mode (and with a stride other than 1) take
// StateVariableFilter::render itself.
void renderFilterLanes(const FilterStage* stages, int stageCount, int n);

// Samples [from, to) of one job through StateVariableFilter::render, its
// blend mixed into the destination first.
void renderFilterJob(const FilterJob& job, int from, int to);
