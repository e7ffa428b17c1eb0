#include "synth/fx/ModDelay.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "synth/CpuFeatures.h"
#include "synth/Dsp.h"
#include "synth/fx/ModDelayKernels.h"

namespace {
// LFO phase step per sample at the top rate (about 20.27 Hz at 44100 Hz).
constexpr float kTopRateIncrement = 1973915.5f;
constexpr float kTwoTo31 = 2147483648.0f;

// Nearest integer (ties to even) kept in 64 bits: global parameters reach 255,
// where some products leave the 32-bit range.
int64_t nearest64(float x) { return static_cast<int64_t>(dsp::roundToIntegral(x)); }

}  // namespace

void ModDelay::init() {
    writePos = 0;
    phase = 0;
    sounding = 0;
    quietSamples = 0;
    if (bufferLeft) std::fill(bufferLeft, bufferLeft + mask + 1, 0.0f);
    if (bufferRight) std::fill(bufferRight, bufferRight + mask + 1, 0.0f);
}

void ModDelay::setParams(const float* p, const RateConstants& rc) {
    if (memo.same(p)) return;
    wet = (p[0] - 64.0f) / 64.0f;
    dry = 1.0f - std::fabs(wet);
    feedback = (p[1] - 64.0f) / 64.0f;
    // Base-delay step: 8 samples for a 2048-sample line, 248 for 32768.
    const float step = float(mask - 1023) / 128.0f;
    baseLeft = int32_t(nearest64(p[2] * step));
    baseRight = int32_t(nearest64(p[3] * step));
    const float rate = kTopRateIncrement * dsp::tenOctaves(p[4]) * rc.rateRatio;
    increment = uint32_t(nearest64(rate));
    depth = int32_t(nearest64(p[5] / 128.0f * 1023.0f));
    rightPhaseOffset = 2u * uint32_t(nearest64((p[6] - 64.0f) / 128.0f * kTwoTo31));
}

// +0 in and +0 in the lines: the reads are +0, every write is +0 + (+0 x
// feedback) = +0, and the output +0 x dry + (+0 x wet) = +0.
bool ModDelay::restsOn(const float* input, int count, int n) {
    if (sounding != 0 || !dsp::allPositiveZero(input, count)) {
        sounding = 1;
        return false;
    }
    phase += uint32_t(n) * increment;
    writePos = int32_t((uint32_t(writePos) + uint32_t(n)) & uint32_t(mask));
    return true;
}

void ModDelay::countQuiet(uint32_t start, int n) {
    const uint32_t length = uint32_t(mask) + 1u;
    const int first = int(std::min<uint32_t>(uint32_t(n), length - start));
    const bool quiet = dsp::allPositiveZero(bufferLeft + start, first) &&
                       dsp::allPositiveZero(bufferRight + start, first) &&
                       dsp::allPositiveZero(bufferLeft, n - first) && dsp::allPositiveZero(bufferRight, n - first);
    quietSamples = quiet ? quietSamples + n : 0;
    if (uint32_t(quietSamples) >= length) {
        sounding = 0;
        quietSamples = 0;
    }
}

void ModDelay::renderInsert(float* buffer, int n) {
    if (std::bit_cast<uint32_t>(wet) == 0) return;
    // At rest the buffer's +0 samples stay as they are.
    if (restsOn(buffer, 2 * n, n)) return;
    const uint32_t start = uint32_t(writePos);
    (cpu::hasAvx2() ? avx2::sweepInsert : sse2::sweepInsert)(*this, buffer, n);
    countQuiet(start, n);
}

void ModDelay::send(const float* bus, float* masterMix, int n, MasterCut* cut) {
    if (std::bit_cast<uint32_t>(wet) == 0) {
        if (cut) cut->render(masterMix, n);
        return;
    }
    if (restsOn(bus, n, n)) {
        dsp::addPositiveZero(masterMix, 2 * n);
        if (cut) cut->render(masterMix, n);
        return;
    }
    const uint32_t start = uint32_t(writePos);
    (cpu::hasAvx2() ? avx2::sweepSend : sse2::sweepSend)(*this, bus, masterMix, n, cut);
    countQuiet(start, n);
}

void ModDelay::renderSend(const float* bus, float* masterMix, int n) { send(bus, masterMix, n, nullptr); }

void ModDelay::renderSend(const float* bus, float* masterMix, int n, MasterCut& cut) { send(bus, masterMix, n, &cut); }
