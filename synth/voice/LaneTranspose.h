// Four rows of four lanes (four samples of each of four lanes) turned into
// four columns (one lane's four samples each), and back: the transpose is its
// own inverse. The AVX2 builds of the kernels include it too, so it has
// internal linkage: no copy of it may be one the baseline build links to.
#pragma once

template <typename Lanes>
[[gnu::always_inline]] static inline void transposeFour(Lanes (&m)[4]) {
    const Lanes t0 = __builtin_shufflevector(m[0], m[1], 0, 4, 1, 5);
    const Lanes t1 = __builtin_shufflevector(m[2], m[3], 0, 4, 1, 5);
    const Lanes t2 = __builtin_shufflevector(m[0], m[1], 2, 6, 3, 7);
    const Lanes t3 = __builtin_shufflevector(m[2], m[3], 2, 6, 3, 7);
    m[0] = __builtin_shufflevector(t0, t1, 0, 1, 4, 5);
    m[1] = __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
    m[2] = __builtin_shufflevector(t2, t3, 0, 1, 4, 5);
    m[3] = __builtin_shufflevector(t2, t3, 2, 3, 6, 7);
}
