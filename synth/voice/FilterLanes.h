// The voice filters of many voices at once, side by side in vector lanes: one
// lane per filter, every lane doing exactly what StateVariableFilter::render
// does, operation for operation, so the samples are the same to the bit. A
// filter carries its state from sample to sample, so its own samples cannot
// share a vector; the filters of different voices can.
#pragma once

#include "synth/voice/StateVariableFilter.h"

// One filter to run over a frame: source to destination, which may be the
// same buffer (read before written at each sample). Filters of one call may
// not write what another filter of the same call reads.
struct FilterJob {
    StateVariableFilter* filter;
    const float* source;
    float* destination;
};

// Runs every job over n samples. Filters in through mode (and with a stride
// other than 1) take StateVariableFilter::render itself.
void renderFilterLanes(const FilterJob* jobs, int count, int n);
// The same for two stages in one pass: the second jobs may read what the
// first write (filter 2 after filter 1 in serial routing), and run a few
// samples behind them, so that the chains of both overlap.
void renderFilterLanes(const FilterJob* first, int firstCount, const FilterJob* second, int secondCount, int n);
