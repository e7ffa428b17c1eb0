#include "synth/voice/Envelope.h"

#include <bit>

#include "synth/Dsp.h"

namespace {

// Levels are never negative, so their bit patterns read as unsigned integers
// order exactly as the floats do; the comparisons below use them.
inline uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

constexpr float kPeak = 128.0f;
constexpr uint32_t kPeakBits = 0x43000000u;   // 128.0
constexpr uint32_t kFloorBits = 0x39000000u;  // 2^-13: at or below it the sound has ended
constexpr float kSustainTimeScale = 0.0019375f;

// 1 - 2^(-11 p / 128): 0 at p = 0 (immediate), 0.97790 at 64, 0.99951 at 128.
inline float fallFactor(float p) { return 1.0f - dsp::pow2(-11.0f * p * (1.0f / 128.0f)); }

}  // namespace

void Envelope::init() {
    stage = Off;
    memo = {};
}

void Envelope::setParams(const float* p) {
    if (memo.same(p)) return;
    attackStep = dsp::pow2(7.0f - 0.09375f * p[0]);
    decayFactor = fallFactor(p[1]);
    sustainLevel = p[2];
    // 2^0 is exactly 1, so a sustain time of 64 holds the level.
    sustainFactor = dsp::pow2((p[3] - 64.0f) * kSustainTimeScale);
    releaseFactor = fallFactor(p[4]);
    outGain = p[5] * (1.0f / 128.0f);
}

void Envelope::stepAttack() {
    level += attackStep;
    if (bits(level) >= kPeakBits) {
        level = kPeak;
        stage = Decay;
    }
}

void Envelope::stepDecay() {
    level *= decayFactor;
    if (bits(level) <= bits(sustainLevel)) {
        level = sustainLevel;
        stage = Sustain;
    }
}

void Envelope::stepSustain() {
    level *= sustainFactor;
    if (bits(level) <= kFloorBits) {
        level = 0.0f;
        stage = Off;
    } else if (bits(level) >= kPeakBits) {
        level = kPeak;
    }
}

void Envelope::stepRelease() {
    level *= releaseFactor;
    if (bits(level) <= kFloorBits) {
        level = 0.0f;
        stage = Off;
    }
}

void Envelope::tick(int32_t gate) {
    switch (stage) {
    case Attack:
        if (gate) stepAttack();
        else { stage = Release; stepRelease(); }
        break;
    case Decay:
        if (gate) stepDecay();
        else { stage = Release; stepRelease(); }
        break;
    case Sustain:
        if (gate) stepSustain();
        else { stage = Release; stepRelease(); }
        break;
    case Release:
        // A gate that comes back before the level has died resumes the attack
        // from the current level.
        if (gate) { stage = Attack; stepAttack(); }
        else stepRelease();
        break;
    default:
        if (gate) { stage = Attack; stepAttack(); }
        else { stage = Off; level = 0.0f; }
        break;
    }
    out = level * outGain;
}
