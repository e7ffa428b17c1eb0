#include "synth/fx/ModDelay.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "synth/Dsp.h"

namespace {
// LFO phase step per sample at the top rate (about 20.27 Hz at 44100 Hz).
constexpr float kTopRateIncrement = 1973915.5f;
constexpr float kTwoTo31 = 2147483648.0f;
constexpr uint32_t kOneBits = 0x3F800000u;  // exponent of 1.0f

// Nearest integer (ties to even) kept in 64 bits: global parameters reach 255,
// where some products leave the 32-bit range.
int64_t nearest64(float x) { return static_cast<int64_t>(dsp::roundToIntegral(x)); }

struct Tap {
    uint32_t delay;     // whole samples
    float oneMinusF;    // weight of the later neighbour
};

// The whole delay and the interpolation weight for one side. The fraction's
// 23 bits become the mantissa of 1 + f, so 2 - (1 + f) is 1 - f exactly.
Tap tap(uint32_t phi, int32_t base, int32_t depth) {
    const uint64_t m = uint64_t(dsp::triangle(phi)) * uint64_t(uint32_t(depth));
    const uint32_t fractionBits = uint32_t(m) >> 9;
    const float onePlusF = std::bit_cast<float>(fractionBits | kOneBits);
    return {uint32_t(base) + uint32_t(m >> 32), 2.0f - onePlusF};
}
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

namespace {
// The per-sample step with the record's fields in locals, where the stores
// into the lines cannot reach them: one sample through both sides, then the
// phase and the write position advance.
struct Sweep {
    float* left;
    float* right;
    uint32_t lineMask;
    uint32_t w;
    uint32_t phase;
    uint32_t increment;
    uint32_t rightPhaseOffset;
    int32_t baseLeft, baseRight, depth;
    float feedback, wet;

    explicit Sweep(const ModDelay& d)
        : left(d.bufferLeft), right(d.bufferRight), lineMask(uint32_t(d.mask)), w(uint32_t(d.writePos)),
          phase(d.phase), increment(d.increment), rightPhaseOffset(d.rightPhaseOffset), baseLeft(d.baseLeft),
          baseRight(d.baseRight), depth(d.depth), feedback(d.feedback), wet(d.wet) {}

    void store(ModDelay& d) const {
        d.phase = phase;
        d.writePos = int32_t(w);
    }

    void step(float inL, float inR, float dryGain, float& outL, float& outR) {
        // The right side reads one sample further back than the left for the
        // same whole delay, so with the LFO stopped it is late by exactly
        // baseRight and the left side by baseLeft - 1.
        const Tap r = tap(phase + rightPhaseOffset, baseRight, depth);
        const uint32_t ra = (w - r.delay - 1u) & lineMask;
        const uint32_t rb = (ra + 1u) & lineMask;
        const float dR = right[ra] + r.oneMinusF * (right[rb] - right[ra]);
        right[w] = inR + dR * feedback;
        outR = inR * dryGain + dR * wet;

        const Tap l = tap(phase, baseLeft, depth);
        const uint32_t la = (w - l.delay) & lineMask;
        const uint32_t lb = (la + 1u) & lineMask;
        const float dL = left[la] + l.oneMinusF * (left[lb] - left[la]);
        left[w] = inL + dL * feedback;
        outL = inL * dryGain + dL * wet;

        phase += increment;
        w = (w + 1u) & lineMask;
    }
};
}  // namespace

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
    Sweep sweep(*this);
    const float dryGain = dry;
    for (int i = 0; i < n; ++i) {
        const float inL = buffer[2 * i], inR = buffer[2 * i + 1];
        sweep.step(inL, inR, dryGain, buffer[2 * i], buffer[2 * i + 1]);
    }
    const uint32_t start = uint32_t(writePos);
    sweep.store(*this);
    countQuiet(start, n);
}

void ModDelay::renderSend(const float* bus, float* masterMix, int n) {
    if (std::bit_cast<uint32_t>(wet) == 0) return;
    if (restsOn(bus, n, n)) {
        dsp::addPositiveZero(masterMix, 2 * n);
        return;
    }
    Sweep sweep(*this);
    for (int i = 0; i < n; ++i) {
        float outL;
        float outR;
        sweep.step(bus[i], bus[i], 0.0f, outL, outR);
        masterMix[2 * i] += outL;
        masterMix[2 * i + 1] += outR;
    }
    const uint32_t start = uint32_t(writePos);
    sweep.store(*this);
    countQuiet(start, n);
}
