// Whole vectors of lanes (GCC vectors of floats) loaded from and stored into
// float buffers of any alignment. The AVX2 builds of the kernels include it
// too, so it has internal linkage: no copy of it may be one the baseline
// build links to.
#pragma once

#include <cstring>

template <typename Lanes>
[[gnu::always_inline]] static inline Lanes loadLanes(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename Lanes>
[[gnu::always_inline]] static inline void storeLanes(float* p, Lanes v) {
    std::memcpy(p, &v, sizeof v);
}
