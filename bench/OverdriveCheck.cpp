// overdrive-check [THREADS]: proves the overdrive kernels equal to the
// sample-by-sample form on every float input. Takes a few minutes on eight
// threads; run it after touching synth/voice/ShaperKernels.* or
// Shaper::softClip. Exits 1 on any difference.
//
// 1. The constants the kernels multiply by in double: for each of the 2^23
//    mantissas, the double product rounded to a float equals the exact
//    product with the constant rounded once (exact integer arithmetic).
// 2. The arctangent itself: each kernel with drive 1, bias -0 and gain 1 on
//    all 2^32 bit patterns against Shaper::softClip.
// 3. The whole overdrive at a few patch settings, all 2^32 inputs each,
//    against outGain x softClip(x x drive + bias).
// A NaN counts as equal to any NaN: its sign and payload follow operand
// order, and the engine clears any NaN as a runaway.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "synth/CpuFeatures.h"
#include "synth/RateConstants.h"
#include "synth/voice/Shaper.h"
#include "synth/voice/ShaperKernels.h"

namespace {

using Kernel = void (*)(float*, int, float, float, float);
__extension__ typedef unsigned __int128 Uint128;  // a 24-bit times a 53-bit mantissa

// a x c rounded once to a float, for a in [1, 2): the 24-bit and 53-bit
// integer mantissas multiplied exactly, rounded to 24 bits, ties to even.
float productRoundedOnce(float a, double c) {
    const uint64_t aMantissa = (std::bit_cast<uint32_t>(a) & 0x7FFFFFu) | 0x800000u;
    int cExponent = 0;
    const double cFraction = std::frexp(c, &cExponent);  // c = cFraction x 2^cExponent
    const auto cMantissa = uint64_t(std::ldexp(cFraction, 53));
    const Uint128 p = Uint128(aMantissa) * cMantissa;
    int bits = 0;
    for (Uint128 t = p; t != 0; t >>= 1) ++bits;
    const int drop = bits - 24;
    const Uint128 half = Uint128(1) << (drop - 1);
    Uint128 kept = p >> drop;
    const Uint128 rest = p - (kept << drop);
    if (rest > half || (rest == half && (kept & 1) != 0)) ++kept;
    // a = aMantissa x 2^-23, c = cMantissa x 2^(cExponent - 53).
    return float(std::ldexp(double(uint64_t(kept)), drop - 23 + cExponent - 53));
}

long checkConstant(const char* name, double constant, double product) {
    long wrong = 0;
    for (uint32_t mantissa = 0; mantissa < (1u << 23); ++mantissa) {
        const float a = std::bit_cast<float>(0x3F800000u | mantissa);
        if (float(double(a) * product) != productRoundedOnce(a, constant)) ++wrong;
    }
    std::printf("%-22s %ld of 2^23 mantissas differ\n", name, wrong);
    return wrong;
}

bool same(float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}

// Every 32-bit pattern through the kernel against the one-sample form, in
// slices shared out to the threads.
long checkAllInputs(Kernel kernel, float drive, float bias, float outGain, int threads) {
    constexpr int kSlice = 1 << 16;
    std::atomic<uint32_t> nextSlice{0};
    std::atomic<long> wrong{0};
    auto work = [&] {
        std::vector<float> x(kSlice), y(kSlice);
        for (uint32_t slice; (slice = nextSlice++) < (1u << 16);) {
            for (int k = 0; k < kSlice; ++k) x[size_t(k)] = std::bit_cast<float>(slice << 16 | uint32_t(k));
            y = x;
            kernel(y.data(), kSlice, drive, bias, outGain);
            for (int k = 0; k < kSlice; ++k) {
                const float expected = outGain * Shaper::softClip(x[size_t(k)] * drive + bias);
                if (same(y[size_t(k)], expected)) continue;
                if (wrong++ < 5)
                    std::printf("  input %a: %a, one sample alone %a\n", double(x[size_t(k)]), double(y[size_t(k)]),
                                double(expected));
            }
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(work);
    for (std::thread& t : pool) t.join();
    return wrong;
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress as it comes
    const auto start = std::chrono::steady_clock::now();
    using namespace softClipForm;
    long wrong = checkConstant("kFirstNumerator", kFirstNumerator, kFirstNumeratorProduct) +
                 checkConstant("kSquareTerm", kSquareTerm, kSquareTermProduct) +
                 checkConstant("kFourthTerm", kFourthTerm, kFourthTermProduct);

    struct Build {
        const char* name;
        Kernel kernel;
    };
    std::vector<Build> builds = {{"sse2", sse2::overdrive}};
    if (cpu::hasAvx2()) builds.push_back({"avx2", avx2::overdrive});
    else std::printf("no AVX2 on this processor: the AVX2 kernel is not checked\n");

    // Drive 1 and bias -0 leave every input as it is (x x 1 + -0 keeps -0).
    for (const Build& b : builds) {
        const long w = checkAllInputs(b.kernel, 1.0f, -0.0f, 1.0f, threads);
        std::printf("%s softClip, all 2^32 inputs: %ld differ\n", b.name, w);
        wrong += w;
    }
    // Patch settings (drive, level, bias on the 0..128 scale): no bias at
    // drive 1, the bench songs' voice and channel shapers, drive 64 with
    // full negative bias, drive 1/4 with full positive bias.
    const RateConstants rates = makeRateConstants(44100);
    const float settings[][3] = {{32, 128, 64}, {48, 100, 64}, {40, 110, 64}, {128, 90, 0}, {0, 128, 127}};
    for (const auto& s : settings) {
        Shaper shaper;
        shaper.init();
        const float p[4] = {float(Shaper::Overdrive), s[0], s[1], s[2]};
        shaper.setParams(p, rates);
        for (const Build& b : builds) {
            const long w = checkAllInputs(b.kernel, shaper.drive, shaper.bias, shaper.outGain, threads);
            std::printf("%s drive %g bias %g gain %g, all 2^32 inputs: %ld differ\n", b.name, double(shaper.drive),
                        double(shaper.bias), double(shaper.outGain), w);
            wrong += w;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %ld differences in %.0f s\n", wrong == 0 ? "equal" : "DIFFERENT", wrong, seconds);
    return wrong == 0 ? 0 : 1;
}
