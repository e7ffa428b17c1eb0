#include "synth/CpuFeatures.h"

#include <atomic>

namespace {

bool processorHasAvx2() {
    // libgcc reads cpuid once and counts AVX2 only when xgetbv shows that the
    // system keeps the wide registers across context switches.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

std::atomic<bool> baselineForced{false};

}  // namespace

namespace cpu {

bool hasAvx2() {
    static const bool processor = processorHasAvx2();
    return processor && !baselineForced.load(std::memory_order_relaxed);
}

void forceBaseline(bool baseline) { baselineForced.store(baseline, std::memory_order_relaxed); }

}  // namespace cpu
