// Filters side by side in lanes give, to the bit, what each filter gives on
// its own: every mode (through and the unused 6 and 7 included), resonance up
// to self-oscillation, any number of filters, in place and into another
// buffer, later stages reading the earlier ones' output (also as a blend of
// two), frames of any length.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "synth/voice/FilterLanes.h"
#include "synth/voice/Voice.h"
#include "tests/support/KernelChoice.h"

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

// Filter k's buffers and state, in lanes and alone.
void expectSameBits(const Rig& lanes, const Rig& alone, size_t k) {
    EXPECT_EQ(bitsOf(lanes.inputs[k]), bitsOf(alone.inputs[k]));
    EXPECT_EQ(bitsOf(lanes.outputs[k]), bitsOf(alone.outputs[k]));
    EXPECT_EQ(std::bit_cast<uint32_t>(lanes.filters[k].low), std::bit_cast<uint32_t>(alone.filters[k].low));
    EXPECT_EQ(std::bit_cast<uint32_t>(lanes.filters[k].band), std::bit_cast<uint32_t>(alone.filters[k].band));
}

// The kernel this processor runs and the baseline one.
using FilterLanes = KernelChoice;

// first filters on their own buffers, and second filters each after one of
// the first, in place on what it wrote (filter 2 in serial routing).
struct LaneCase {
    int first, second, n;
};

const LaneCase kLaneCases[] = {
    {1, 0, 128}, {3, 0, 128}, {4, 0, 128}, {5, 0, 128}, {8, 0, 128}, {9, 0, 128}, {17, 0, 128}, {32, 0, 128},
    {33, 0, 128}, {70, 0, 128}, {1, 1, 128}, {6, 1, 128}, {20, 13, 128}, {38, 1, 128}, {64, 32, 128},
    {70, 30, 128}, {0, 0, 128}, {5, 3, 61}, {9, 9, 5}, {12, 4, 1}, {3, 2, kMaxFrameLength},
};

TEST_P(FilterLanes, SameBitsAsEachFilterAlone) {
    for (const LaneCase& c : kLaneCases) {
        for (bool inPlace : {false, true}) {
            const int count = c.first + c.second;
            Rig lanes = makeRig(count, c.n, uint32_t(count) * 7u + inPlace);
            Rig alone = lanes;
            auto jobsOf = [&](Rig& rig) {
                std::vector<FilterJob> jobs;
                for (int k = 0; k < count; ++k) {
                    const size_t buffer = size_t(k < c.first ? k : (k - c.first) % c.first);
                    float* in = rig.inputs[buffer].data();
                    float* out = inPlace ? in : rig.outputs[buffer].data();
                    jobs.push_back({&rig.filters[size_t(k)], k < c.first ? in : out, out});
                }
                return jobs;
            };
            const std::vector<FilterJob> laneJobs = jobsOf(lanes), aloneJobs = jobsOf(alone);
            // Two frames, so that the state written back is carried on.
            for (int frame = 0; frame < 2; ++frame) {
                const FilterStage stages[] = {{laneJobs.data(), c.first}, {laneJobs.data() + c.first, c.second}};
                renderFilterLanes(stages, 2, c.n);
                for (const FilterJob& job : aloneJobs) job.filter->render(job.source, job.destination, c.n);
            }
            for (int k = 0; k < count; ++k) {
                SCOPED_TRACE(testing::Message() << c.first << " + " << c.second << " filters over " << c.n
                                                << " samples, filter " << k << (inPlace ? " in place" : ""));
                expectSameBits(lanes, alone, size_t(k));
            }
        }
    }
}

// Three stages as a voice's filters and its shaper's run them, voice by
// voice one of three routings: parallel (both filters read the input, the
// shaper's a blend of their outputs and writes over the input), serial (all
// three in place), and a second stage that writes another buffer (a copy in
// a through mode, which the third stage must see).
TEST_P(FilterLanes, ThreeStagesAsTheVoicesRunThem) {
    struct StageCase {
        int voices, n;
    };
    for (const StageCase c : {StageCase{1, 128}, {3, 128}, {7, 61}, {12, 128}, {30, 128}, {5, 3}, {2, kMaxFrameLength}}) {
        const int count = 3 * c.voices;
        Rig lanes = makeRig(count, c.n, uint32_t(c.voices) * 11u + uint32_t(c.n));
        // Every fourth voice high-passes silence of -0 from rest: its output
        // stays -0 only while each stage reads its input's exact bits.
        for (int v = 3; v < c.voices; v += 4) {
            for (int s = 0; s < 3; ++s) {
                StateVariableFilter& f = lanes.filters[size_t(3 * v + s)];
                f.mode = StateVariableFilter::HighPass;
                f.low = f.band = 0.0f;
            }
            std::fill(lanes.inputs[size_t(3 * v)].begin(), lanes.inputs[size_t(3 * v)].end(), -0.0f);
        }
        Rig alone = lanes;
        auto stagesOf = [&](Rig& rig, std::vector<FilterJob> (&jobs)[3]) {
            for (int v = 0; v < c.voices; ++v) {
                float* in = rig.inputs[size_t(3 * v)].data();
                float* a = rig.outputs[size_t(3 * v)].data();
                float* b = rig.outputs[size_t(3 * v + 1)].data();
                StateVariableFilter* f = &rig.filters[size_t(3 * v)];
                switch (v % 3) {
                case 0:
                    jobs[0].push_back({f, in, a});
                    jobs[0].push_back({f + 1, in, b});
                    jobs[2].push_back({f + 2, a, in, b, 0.75f, -1.25f});
                    break;
                case 1:
                    for (int s = 0; s < 3; ++s) jobs[s].push_back({f + s, in, in});
                    break;
                default:
                    jobs[0].push_back({f, in, a});
                    jobs[1].push_back({f + 1, a, b});
                    jobs[2].push_back({f + 2, b, in});
                    break;
                }
            }
        };
        std::vector<FilterJob> laneJobs[3], aloneJobs[3];
        stagesOf(lanes, laneJobs);
        stagesOf(alone, aloneJobs);
        for (int frame = 0; frame < 2; ++frame) {
            FilterStage stages[3];
            for (int s = 0; s < 3; ++s) stages[s] = {laneJobs[s].data(), int(laneJobs[s].size())};
            renderFilterLanes(stages, 3, c.n);
            for (const auto& stage : aloneJobs) {
                for (const FilterJob& job : stage) {
                    const float* source = job.source;
                    if (job.blend) {
                        for (int i = 0; i < c.n; ++i)
                            job.destination[i] = job.source[i] * job.sourceMix + job.blend[i] * job.blendMix;
                        source = job.destination;
                    }
                    job.filter->render(source, job.destination, c.n);
                }
            }
        }
        for (int k = 0; k < count; ++k) {
            SCOPED_TRACE(testing::Message() << c.voices << " voices over " << c.n << " samples, filter " << k);
            expectSameBits(lanes, alone, size_t(k));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, FilterLanes, ::testing::Values(false, true), kernelChoiceName);

}  // namespace
