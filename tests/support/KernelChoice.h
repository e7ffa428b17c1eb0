// A parameterised test of a kernel with a wider form (synth/CpuFeatures.h):
// run with the kernel this processor takes (false) and with the baseline one
// pinned (true). The first is skipped on a processor without AVX2, where it
// would be the baseline again.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "synth/CpuFeatures.h"

class KernelChoice : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!GetParam() && !cpu::hasAvx2()) GTEST_SKIP() << "the processor has no AVX2";
        cpu::forceBaseline(GetParam());
    }
    void TearDown() override { cpu::forceBaseline(false); }
};

inline std::string kernelChoiceName(const ::testing::TestParamInfo<bool>& kernel) {
    return kernel.param ? "Baseline" : "Processor";
}
