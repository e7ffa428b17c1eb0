// The block conversion to 16 bits against the one-sample form it runs in
// lanes.
#include "player/SampleConversion.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

TEST(SampleConversion, BlocksConvertAsSingleSamplesInEveryLane) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // NaNs of both signs (a product of NaN keeps its sign bit), infinities,
    // signed zeros, subnormals, the limits and just past them, ties on either
    // side of an even integer, and values whose product with the gain lands
    // on a tie or on the limit.
    const float awkward[] = {
        std::bit_cast<float>(0x7fc00001u), std::bit_cast<float>(0xffc00000u), kInf, -kInf, 0.0f, -0.0f,
        std::bit_cast<float>(0x00000001u), std::bit_cast<float>(0x80000001u), 1.0f, -1.0f,
        32600.0f / 32768.0f, -32600.0f / 32768.0f, 32600.5f / 32768.0f, -32600.5f / 32768.0f,
        32599.5f / 32768.0f, -32599.5f / 32768.0f, 2.5f / 32768.0f, -2.5f / 32768.0f, 3.5f / 32768.0f,
        0.5f / 32768.0f, -0.5f / 32768.0f, 1.5f / 32768.0f, 0.99f, 1e30f, -1e30f, 0.12345f, -0.54321f,
    };
    const float gains[] = {32768.0f, 8192.0f, 0.0f, 1e30f};
    const size_t n = std::size(awkward);
    for (float gain : gains) {
        // Every value at every lane of a block, and in the tail that follows
        // the whole blocks: the input rotated one place per round, with
        // lengths that leave each possible tail.
        for (size_t shift = 0; shift < n; ++shift) {
            std::vector<float> in(n);
            for (size_t i = 0; i < n; ++i) in[i] = awkward[(i + shift) % n];
            for (size_t length = n - 3; length <= n; ++length) {
                std::vector<int16_t> out(n, int16_t(0x5a5a));
                convertSamples(in.data(), out.data(), length, gain);
                for (size_t i = 0; i < length; ++i)
                    ASSERT_EQ(out[i], convertSample(in[i], gain))
                        << "input " << std::bit_cast<uint32_t>(in[i]) << " gain " << gain << " at " << i;
                for (size_t i = length; i < n; ++i) ASSERT_EQ(out[i], int16_t(0x5a5a)) << "written past the end";
            }
        }
    }
}

}  // namespace
