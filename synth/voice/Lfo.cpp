#include "synth/voice/Lfo.h"

#include "synth/Dsp.h"
#include "synth/voice/Sine.h"

namespace {

constexpr int32_t kShapeBits = 7;
constexpr uint32_t kTopBit = 0x80000000u;
constexpr uint32_t kLastPoint = 0xFFFFFFFFu;  // the last phase of a cycle
constexpr float kMaxRate = 1073741824.0f;     // 2^30: four frames per cycle
constexpr float kPhaseScale = 2147483648.0f;  // 2^31, doubled into a 32-bit phase

}  // namespace

void Lfo::init(uint32_t seed) {
    phase = 0;
    lastPhase = 0;
    randomSeed = seed;
    memo = {};
}

void Lfo::setParams(const float* p) {
    if (memo.same(p)) return;
    shape = dsp::roundToInt(p[0]);
    keySync = dsp::roundToInt(p[1]);
    oneShot = dsp::roundToInt(p[2]);
    rate = uint32_t(dsp::roundToInt32(kMaxRate * dsp::tenOctaves(p[3])));
    // A start phase of 128 rounds to 2^31, which converts to 0x80000000 and
    // doubles to 0: the same as a start phase of 0.
    startPhase = 2u * uint32_t(dsp::roundToInt32(p[4] * (1.0f / 128.0f) * kPhaseScale));
    const int32_t polarity = dsp::roundToInt(p[5]);
    const float amount = p[6];
    scale = polarity == Negative ? -amount : amount;
    offset = polarity == Bipolar ? -amount * 0.5f : 0.0f;
}

void Lfo::noteOn() {
    if (!keySync) return;
    phase = startPhase;
    // Any phase is below this, so a sample-and-hold LFO draws at its next step.
    lastPhase = kLastPoint;
}

float Lfo::Output::value() const {
    float s;
    switch (shape) {
    case Saw:
        s = dsp::phaseFraction(word);
        break;
    case Triangle:
        s = dsp::phaseFraction(dsp::triangle(word));
        break;
    case Square:
        s = (word & kTopBit) ? dsp::phaseFraction(kLastPoint) : 0.0f;
        break;
    case Sine:
        s = 0.5f + 0.5f * sine::ofAngle(sine::kTwoPi * dsp::phaseFraction(word));
        break;
    case SampleAndHold:
        s = dsp::phaseFraction(word);
        break;
    default:
        // Shapes 5 to 7 are not defined: such an LFO modulates nothing.
        return 0.0f;
    }
    return s * scale + offset;
}

void Lfo::tick() {
    const int32_t s = shape & kShapeBits;
    if (s == SampleAndHold) {
        // A new value whenever the phase has wrapped since the previous step.
        if (phase < lastPhase) randomSeed = dsp::nextRandom(randomSeed);
        lastPhase = phase;
    }
    last = {s, s == SampleAndHold ? randomSeed : phase, scale, offset};

    const uint32_t before = phase;
    phase += rate;
    if (oneShot && phase < before) phase = kLastPoint;
}
