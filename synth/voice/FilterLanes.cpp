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

}  // namespace

void renderFilterLanes(const FilterJob* first, int firstCount, const FilterJob* second, int secondCount, int n) {
    // Both kernels give the same bits; AVX2's eight lanes pay only when
    // there are enough filters to fill them (measured: passes of up to 8
    // filters run faster in SSE2's four, of 16 and more in AVX2's eight).
    constexpr int kMinAvx2Lanes = 12;
    const bool avx2 = cpu::hasAvx2();
    auto run = [avx2](const FilterJob* const* jobs, int firstInPass, int count, int samples) {
        (avx2 && count >= kMinAvx2Lanes ? avx2::runFilterLanes : sse2::runFilterLanes)(jobs, firstInPass, count, samples);
    };
    // Passes of up to kMaxFilterLanes lanes: the first jobs, then the second,
    // which run in the pass of the first ones they read or in a later one.
    const FilterJob* lanes[kMaxFilterLanes];
    int count = 0;
    for (int k = 0; k < firstCount; ++k) {
        if (runsAlone(*first[k].filter)) {
            first[k].filter->render(first[k].source, first[k].destination, n);
            continue;
        }
        lanes[count++] = &first[k];
        if (count == kMaxFilterLanes) {
            run(lanes, count, count, n);
            count = 0;
        }
    }
    int firstInPass = count;
    for (int k = 0; k < secondCount; ++k) {
        if (runsAlone(*second[k].filter)) continue;
        lanes[count++] = &second[k];
        if (count == kMaxFilterLanes) {
            run(lanes, firstInPass, count, n);
            count = firstInPass = 0;
        }
    }
    if (count > 0) run(lanes, firstInPass, count, n);
    // Those may copy what the first jobs wrote.
    for (int k = 0; k < secondCount; ++k)
        if (runsAlone(*second[k].filter)) second[k].filter->render(second[k].source, second[k].destination, n);
}

void renderFilterLanes(const FilterJob* jobs, int count, int n) { renderFilterLanes(jobs, count, nullptr, 0, n); }
