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
    if (fixed) return mix(base + 0x9e3779b9u * ++drawn);
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    return static_cast<uint32_t>(ticks) ^ mix(++drawn);
}
