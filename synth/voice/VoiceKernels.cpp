#include "synth/voice/VoiceKernels.h"

#include <cstring>

#include "synth/CpuFeatures.h"
#include "synth/Dsp.h"
#include "synth/voice/LaneLoads.h"

namespace TUNEPACK_KERNELS {

namespace {

constexpr int kWidth = cpu::kVectorFloats;
using Lanes = float __attribute__((vector_size(4 * kWidth)));
using LaneBits = uint32_t __attribute__((vector_size(4 * kWidth)));

// A vector of samples, then the pairs of two vectors: the first half of the
// left and right samples interleaved, and the second half.
struct Pairs {
    Lanes first, second;
};
[[gnu::always_inline]] inline Pairs interleave(Lanes l, Lanes r) {
#if TUNEPACK_AVX2_COPY
    return {__builtin_shufflevector(l, r, 0, 8, 1, 9, 2, 10, 3, 11),
            __builtin_shufflevector(l, r, 4, 12, 5, 13, 6, 14, 7, 15)};
#else
    return {__builtin_shufflevector(l, r, 0, 4, 1, 5), __builtin_shufflevector(l, r, 2, 6, 3, 7)};
#endif
}

inline Lanes load(const float* p) { return loadLanes<Lanes>(p); }
inline void store(float* p, Lanes v) { storeLanes(p, v); }

// kWidth samples; added to the pairs (First: to +0) in the order the sum of
// a channel's voices takes, what the pairs hold first.
template <bool First>
[[gnu::always_inline]] inline LaneBits amplifyLanes(Lanes v, Lanes g, float left, float right, float* pairs) {
    const Lanes s = v * g;
    const Pairs p = interleave(s * left, s * right);
    const Lanes before = First ? Lanes{} : load(pairs);
    const Lanes after = First ? Lanes{} : load(pairs + kWidth);
    store(pairs, before + p.first);
    store(pairs + kWidth, after + p.second);
    return dsp::tameCarries(reinterpret_cast<LaneBits>(v));
}

// The samples past the last whole vector read as +0 there, and their pairs
// go through a buffer of whole vectors.
template <bool First>
uint32_t amplifyAll(const float* x, const float* gain, float left, float right, float* pairs, int n) {
    LaneBits carries = {};
    int i = 0;
    for (; i + kWidth <= n; i += kWidth)
        carries |= amplifyLanes<First>(load(x + i), load(gain + i), left, right, pairs + 2 * i);
    if (i < n) {
        const size_t tail = size_t(n - i) * sizeof(float);
        Lanes v = {}, g = {};
        std::memcpy(&v, x + i, tail);
        std::memcpy(&g, gain + i, tail);
        float last[2 * kWidth] = {};
        if (!First) std::memcpy(last, pairs + 2 * i, 2 * tail);
        carries |= amplifyLanes<First>(v, g, left, right, last);
        std::memcpy(pairs + 2 * i, last, 2 * tail);
    }
    uint32_t all = 0;
    for (int l = 0; l < kWidth; ++l) all |= carries[l];
    return all;
}

}  // namespace

uint32_t amplify(const float* x, const float* gain, float left, float right, float* pairs, int n, bool first) {
    return first ? amplifyAll<true>(x, gain, left, right, pairs, n) : amplifyAll<false>(x, gain, left, right, pairs, n);
}

}  // namespace TUNEPACK_KERNELS
