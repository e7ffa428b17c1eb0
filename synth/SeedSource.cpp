#include "synth/SeedSource.h"

#include <chrono>

namespace {

// splitmix32-style finaliser: distinct, well-spread seeds from consecutive counts.
uint32_t mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

}  // namespace

uint32_t SeedSource::next() {
    // Free-running: the counter is read at the first draw after a restart
    // (at engine init) and stands in for the fixed base. Either way the seeds
    // are a bijection of the draw count, so no two units of one engine share
    // a seed; mixing the base first keeps nearby bases from giving shifted
    // copies of one sequence.
    constexpr uint32_t kGolden = 0x9e3779b9u;
    if (!fixed && drawn == 0)
        runBase = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return mix(mix(fixed ? base : runBase) + kGolden * ++drawn);
}
