// Filters side by side in lanes give, to the bit, what each filter gives on
// its own: every mode (through and the unused 6 and 7 included), resonance up
// to self-oscillation, any number of filters, in place and into another buffer.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "synth/CpuFeatures.h"
#include "synth/voice/FilterLanes.h"

namespace {

const RateConstants kRates = makeRateConstants(44100);

struct Rig {
    std::vector<StateVariableFilter> filters;
    std::vector<std::vector<float>> inputs, outputs;
};

// count filters with seeded parameters and state, and inputs with a few
// signed zeros and subnormals among ordinary values.
Rig makeRig(int count, int n, uint32_t seed) {
    Rig rig;
    auto next = [&seed] { return (seed = seed * 196314165u + 907633515u) >> 8; };
    for (int k = 0; k < count; ++k) {
        StateVariableFilter f;
        f.init();
        const float p[3] = {float(next() % 8), float(next() % 129), float(next() % 129)};
        f.setParams(p, kRates);
        f.low = float(int(next() % 2001) - 1000) / 1000.0f;
        f.band = k % 5 == 0 ? -0.0f : float(int(next() % 2001) - 1000) / 1000.0f;
        rig.filters.push_back(f);
        std::vector<float> x(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            const uint32_t r = next();
            x[size_t(i)] = r % 17 == 0 ? -0.0f : r % 19 == 0 ? 1e-40f : float(int(r % 4001) - 2000) / 2000.0f;
        }
        rig.inputs.push_back(x);
        rig.outputs.push_back(std::vector<float>(size_t(n), -7.0f));
    }
    return rig;
}

std::vector<uint32_t> bitsOf(const std::vector<float>& x) {
    std::vector<uint32_t> b;
    for (float v : x) b.push_back(std::bit_cast<uint32_t>(v));
    return b;
}

// The kernel this processor runs and the baseline one.
class FilterLanes : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!GetParam() && !cpu::hasAvx2()) GTEST_SKIP() << "the processor has no AVX2";
        cpu::forceBaseline(GetParam());
    }
    void TearDown() override { cpu::forceBaseline(false); }
};

TEST_P(FilterLanes, SameBitsAsEachFilterAlone) {
    for (int count : {1, 3, 4, 5, 8, 9, 17, 32, 33, 70}) {
        for (bool inPlace : {false, true}) {
            const int n = 128;
            Rig lanes = makeRig(count, n, uint32_t(count) * 7u + inPlace);
            Rig alone = lanes;
            std::vector<FilterJob> jobs;
            for (int k = 0; k < count; ++k) {
                float* out = inPlace ? lanes.inputs[size_t(k)].data() : lanes.outputs[size_t(k)].data();
                jobs.push_back({&lanes.filters[size_t(k)], lanes.inputs[size_t(k)].data(), out});
            }
            // Two frames, so that the state written back is carried on.
            for (int frame = 0; frame < 2; ++frame) {
                renderFilterLanes(jobs.data(), count, n);
                for (int k = 0; k < count; ++k) {
                    float* in = alone.inputs[size_t(k)].data();
                    alone.filters[size_t(k)].render(in, inPlace ? in : alone.outputs[size_t(k)].data(), n);
                }
            }
            for (int k = 0; k < count; ++k) {
                SCOPED_TRACE(testing::Message() << count << " filters, filter " << k << (inPlace ? " in place" : ""));
                EXPECT_EQ(bitsOf(lanes.inputs[size_t(k)]), bitsOf(alone.inputs[size_t(k)]));
                EXPECT_EQ(bitsOf(lanes.outputs[size_t(k)]), bitsOf(alone.outputs[size_t(k)]));
                EXPECT_EQ(std::bit_cast<uint32_t>(lanes.filters[size_t(k)].low),
                          std::bit_cast<uint32_t>(alone.filters[size_t(k)].low));
                EXPECT_EQ(std::bit_cast<uint32_t>(lanes.filters[size_t(k)].band),
                          std::bit_cast<uint32_t>(alone.filters[size_t(k)].band));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, FilterLanes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& kernel) { return kernel.param ? "Baseline" : "Processor"; });

}  // namespace
