#include "synth/voice/FilterLanes.h"

#include <cstdint>
#include <cstring>

#include "synth/voice/Voice.h"

namespace {

// Four lanes of floats and of lane masks: SSE2 registers on x86-64, plain
// IEEE single-precision operations per lane (no contraction into fused
// multiply-adds, -ffp-contract=off).
using Lanes = float __attribute__((vector_size(16)));
using LaneMask = int32_t __attribute__((vector_size(16)));
constexpr int kWidth = 4;
// Filters run together in one pass over the samples: eight groups of four, so
// that eight independent dependency chains overlap.
constexpr int kMaxGroups = 8;
constexpr int kMaxLanes = kWidth * kMaxGroups;
constexpr int32_t kModeBits = 7;

LaneMask bitsIf(LaneMask mask, Lanes a) { return mask & reinterpret_cast<LaneMask>(a); }

// One pass of up to kMaxLanes filters in lanes; unused lanes of the last
// group run on silence with zero coefficients and are not written back.
void runLanes(const FilterJob* const* jobs, int count, int n) {
    const int groups = (count + kWidth - 1) / kWidth;
    Lanes f[kMaxGroups], q[kMaxGroups], lo[kMaxGroups], bp[kMaxGroups];
    LaneMask isLow[kMaxGroups], isBand[kMaxGroups], isHigh[kMaxGroups], isNotch[kMaxGroups], isAll[kMaxGroups];
    static const float kSilence[kMaxFrameLength] = {};
    float discard[kMaxFrameLength];
    const float* src[kMaxLanes];
    float* dst[kMaxLanes];
    for (int g = 0; g < groups; ++g) {
        for (int l = 0; l < kWidth; ++l) {
            const int k = g * kWidth + l;
            const StateVariableFilter* filter = k < count ? jobs[k]->filter : nullptr;
            const int32_t m = filter ? filter->mode & kModeBits : 0;
            f[g][l] = filter ? filter->cutoff : 0.0f;
            q[g][l] = filter ? filter->damping : 0.0f;
            lo[g][l] = filter ? filter->low : 0.0f;
            bp[g][l] = filter ? filter->band : 0.0f;
            isLow[g][l] = m == StateVariableFilter::LowPass ? -1 : 0;
            isBand[g][l] = m == StateVariableFilter::BandPass ? -1 : 0;
            isHigh[g][l] = m == StateVariableFilter::HighPass ? -1 : 0;
            isNotch[g][l] = m == StateVariableFilter::Notch ? -1 : 0;
            isAll[g][l] = m == StateVariableFilter::Peak ? -1 : 0;
            src[k] = filter ? jobs[k]->source : kSilence;
            dst[k] = filter ? jobs[k]->destination : discard;
        }
    }
    for (int i = 0; i < n; ++i) {
        for (int g = 0; g < groups; ++g) {
            const int k = g * kWidth;
            const Lanes x = {src[k][i], src[k + 1][i], src[k + 2][i], src[k + 3][i]};
            // As in StateVariableFilter::run: two passes on the same input.
            Lanes l = lo[g] + f[g] * bp[g];
            Lanes h = (x - q[g] * bp[g]) - l;
            Lanes b = bp[g] + f[g] * h;
            l = l + f[g] * b;
            h = (x - q[g] * b) - l;
            b = b + f[g] * h;
            lo[g] = l;
            bp[g] = b;
            // Each lane's output by its mode: exactly one mask is set, so the
            // bit patterns combine without touching the value (signed zeros too).
            const Lanes y = reinterpret_cast<Lanes>(bitsIf(isLow[g], l) | bitsIf(isBand[g], b) | bitsIf(isHigh[g], h) |
                                                    bitsIf(isNotch[g], h + l) | bitsIf(isAll[g], (h + b) + l));
            dst[k][i] = y[0];
            dst[k + 1][i] = y[1];
            dst[k + 2][i] = y[2];
            dst[k + 3][i] = y[3];
        }
    }
    for (int k = 0; k < count; ++k) {
        jobs[k]->filter->low = lo[k / kWidth][k % kWidth];
        jobs[k]->filter->band = bp[k / kWidth][k % kWidth];
    }
}

}  // namespace

void renderFilterLanes(const FilterJob* jobs, int count, int n) {
    const FilterJob* lanes[kMaxLanes];
    int laneCount = 0;
    for (int k = 0; k < count; ++k) {
        const StateVariableFilter& filter = *jobs[k].filter;
        const int32_t m = filter.mode & kModeBits;
        if (m == StateVariableFilter::Through || m > StateVariableFilter::Peak || filter.stride != 1) {
            jobs[k].filter->render(jobs[k].source, jobs[k].destination, n);
            continue;
        }
        lanes[laneCount++] = &jobs[k];
        if (laneCount == kMaxLanes) {
            runLanes(lanes, laneCount, n);
            laneCount = 0;
        }
    }
    if (laneCount > 0) runLanes(lanes, laneCount, n);
}
