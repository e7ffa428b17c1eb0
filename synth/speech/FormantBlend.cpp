/*
 * Turns a pair of formant frames and a remaining fraction into one set of 25 coefficients.
 * blendFrames mixes the two frames column by column, and a table tells it which columns or fixed
 * values feed each resonator. Levels go through levelToGain, then resonatorCoeffs makes each a, b,
 * c triple with the factors from makeSpeechRates. No state is kept between calls.
 */
#include "synth/speech/FormantBlend.h"

#include <cmath>

#include "synth/Dsp.h"
#include "synth/Elementary.h"

namespace {
// Frames whose blend classes lie further apart than this do not glide: the
// running frame's values are taken from its first control frame on.
constexpr int kMaxBlendClassDistance = 8;

struct ResonatorSource {
    int freqColumn;  // -1: a fixed frequency
    float fixedFreqHz;
    int bandwidthColumn;  // -1: a fixed bandwidth
    float fixedBandwidthHz;
    int levelColumn;
};

// Row k fills output triple k, so the order is fixed; the last two rows share one level column.
constexpr ResonatorSource kResonatorSources[kResonatorCount] = {
    {kColFN, 0.0f, -1, 100.0f, kColAN},
    {kColF1, 0.0f, kColB1, 0.0f, kColA1},
    {kColF2, 0.0f, kColB2, 0.0f, kColA2},
    {kColF3, 0.0f, kColB3, 0.0f, kColA3},
    {-1, 3200.0f, -1, 200.0f, kColA4},
    {-1, 4000.0f, -1, 500.0f, kColA56},
    {-1, 6000.0f, -1, 800.0f, kColA56},
};

constexpr int kSourceColumns[4] = {kColAV, kColAH, kColAF, kColAB};
}  // namespace

SpeechRates makeSpeechRates(int32_t sampleRate) {
    const float twoPi = float(dsp::kTwoPiDouble);
    const float rate = static_cast<float>(sampleRate);
    return {sampleRate, twoPi / rate, -(0.5f * twoPi) / rate};
}

float levelToGain(float levelDb) { return dsp::pow2((levelDb - 70.0f) / 6.0f); }

void resonatorCoeffs(float freqHz, float bandwidthHz, float gain, const SpeechRates& rates,
                     float out[3]) {
    // The pole radius: below 1 for a positive bandwidth, so the resonator decays, and faster the
    // wider the band.
    const float r = float(dsp::expDouble(double(rates.beta * bandwidthHz)));
    const float c = -(r * r);
    const float b = 2.0f * r * float(dsp::cosDouble(double(rates.omega * freqHz)));
    out[0] = gain * (1.0f - b - c);
    out[1] = b;
    out[2] = c;
}

void blendFrames(const FormantFrame& from, const FormantFrame& to, float u, float formantScale,
                 const SpeechRates& rates, SpeechCoeffs& out) {
    const float fromClass = from.values[kColBlendClass];
    const float toClass = to.values[kColBlendClass];
    // The share of `from`, u^(fromClass / toClass): at u = 0.5, classes 2 and 1 give 0.25. Zero is
    // set apart because its logarithm is not finite.
    const float w = (u == 0.0f) ? 0.0f : float(dsp::exp2Double(double(fromClass / toClass) * dsp::log2Double(double(u))));
    const bool glides = std::fabs(fromClass - toClass) <= float(kMaxBlendClassDistance);
    // With `to` as its own partner the difference is zero, so w has no effect.
    const FormantFrame& partner = glides ? from : to;
    auto value = [&](int col) {
        const float t = to.values[col];
        return t + (partner.values[col] - t) * w;
    };
    for (int k = 0; k < kResonatorCount; ++k) {
        const ResonatorSource& src = kResonatorSources[k];
        const float freq = src.freqColumn < 0 ? src.fixedFreqHz : value(src.freqColumn);
        const float bandwidth =
            src.bandwidthColumn < 0 ? src.fixedBandwidthHz : value(src.bandwidthColumn);
        resonatorCoeffs(formantScale * freq, bandwidth, levelToGain(value(src.levelColumn)), rates,
                        &out.values[3 * k]);
    }
    // kSourceColumns must keep the order of kCoeffAV to kCoeffAB.
    for (int s = 0; s < 4; ++s) out.values[kCoeffAV + s] = levelToGain(value(kSourceColumns[s]));
}
