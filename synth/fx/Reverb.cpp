#include "synth/fx/Reverb.h"

#include <algorithm>
#include <iterator>
#include <cmath>
#include <cstring>

#include "synth/CpuFeatures.h"
#include "synth/Dsp.h"
#include "synth/Elementary.h"
#include "synth/fx/ReverbKernels.h"

namespace {
// Gains at reverb time 63; other times raise them to a power.
constexpr float kCombBase[kReverbCombs] = {0.96638459f, 0.958186388f, 0.953783929f, 0.950933158f};
constexpr float kAllpassBase[kReverbAllpasses] = {0.994260073f, 0.998044729f};

// The underflow flag of the SSE unit, which does all of the reverb's float
// work (the library's feclearexcept and fetestexcept also store and reload the
// x87 unit's environment, some hundreds of cycles a frame). Each statement
// reads and writes all of memory and is volatile, so that no load, store or
// float instruction moves across it.
constexpr uint32_t kUnderflowFlag = 0x0010;
inline void clearUnderflow() {
    uint32_t status;
    __asm__ volatile("stmxcsr %0" : "=m"(status) : : "memory");
    status &= ~kUnderflowFlag;
    __asm__ volatile("ldmxcsr %0" : : "m"(status) : "memory");
}
inline bool underflowRaised() {
    uint32_t status;
    __asm__ volatile("stmxcsr %0" : "=m"(status) : : "memory");
    return (status & kUnderflowFlag) != 0;
}
}  // namespace

void Reverb::init() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

void Reverb::clear() {
    std::fill(std::begin(positions), std::end(positions), 0);
    std::fill(std::begin(combState), std::end(combState), 0.0f);
    std::fill(std::begin(lowCutState), std::end(lowCutState), 0.0f);
    std::fill(std::begin(lines), std::end(lines), 0.0f);
    sounding = 0;
}

void Reverb::setParams(const float* g, const RateConstants& rc) {
    const float r = rc.rateRatio;
    const float q = 64.0f / (g[0] + 1.0f);
    const float e = q * q * r;
    for (int k = 0; k < kReverbCombs; ++k) combGain[k] = dsp::pow2(e * float(dsp::log2Double(double(kCombBase[k]))));
    for (int j = 0; j < kReverbAllpasses; ++j) allpassGain[j] = dsp::pow2(e * float(dsp::log2Double(double(kAllpassBase[j]))));
    damping = g[1] / 128.0f * r;
    inputGain = g[3] / 128.0f;
    const float c = g[2] / 128.0f;
    lowCut = c * c * c * c * r;
}

void Reverb::render(const float* bus, float* masterMix, int n) {
    if (sounding == 0 && dsp::allPositiveZero(bus, n)) {
        // +0 through every comb and allpass stays +0, and adds +0 to the mix;
        // only the positions move.
        for (int side = 0; side < 2; ++side)
            for (int k = 0; k < kReverbLinesPerSide; ++k) {
                int32_t& p = positions[side * kReverbLinesPerSide + k];
                p = (p + n) % kReverbLineLengths[side][k];
            }
        dsp::addPositiveZero(masterMix, 2 * n);
        return;
    }
    sounding = 1;
    // Only the reverb's own arithmetic lies between clearing the underflow
    // flag and testing it: every result is stored to memory before the test,
    // and every input is loaded after the clearing.
    clearUnderflow();
    (cpu::hasAvx2() ? avx2::runNetworks : sse2::runNetworks)(*this, bus, masterMix, n);
    // The tail has decayed below the normal range: drop it entirely, so the
    // filters never run on subnormal numbers.
    if (underflowRaised()) clear();
}
