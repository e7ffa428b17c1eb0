#include "synth/Patch.h"

#include <algorithm>

#include "synth/Dsp.h"
#include "synth/SynthEngine.h"

namespace {

uint32_t read32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

float routeScale(uint8_t amount) { return (float(amount) - 64.0f) * (1.0f / 128.0f) * 2.0f; }

// Stands in for every program of a bank that holds none.
constexpr uint8_t kSilentPatch[Patch::kRoutesOffset] = {};

}  // namespace

uint32_t Patch::programCount(const uint8_t* bank) {
    if (bank == nullptr) return 0;
    uint32_t count = std::min(read32(bank) / 4, kProgramLimit);
    for (uint32_t n = 1; n < count; ++n) count = std::min(count, read32(bank + 4 * n) / 4);
    return count;
}

const uint8_t* Patch::find(const uint8_t* bank, uint32_t programs, int program) {
    if (programs == 0) return kSilentPatch;
    if (uint32_t(program) >= programs) program = 0;
    return bank + read32(bank + 4 * program);
}

void Patch::applyToVoice(SynthEngine& engine, int v) {
    const int ch = engine.voiceChannel[v];
    if (ch < 0) return;
    const uint8_t* patch = find(engine.patchBank, engine.programCount, engine.channelControls[ch][0]);
    float* params = engine.voiceParams[v];
    for (int k = 0; k < kVoiceParamCount; ++k) params[k] = float(patch[k]);

    const Voice& voice = engine.voices[v];
    const int routes = patch[kRouteCountOffset];
    for (int r = 0; r < routes; ++r) {
        const uint8_t* route = patch + kRoutesOffset + kRouteSize * r;
        const uint8_t source = route[0];
        const uint8_t destination = route[2];
        float value;
        if (source == Velocity) value = voice.velocity;
        else if (source < Envelope1) value = float(engine.channelControls[ch][source]);
        else if (source == Envelope1) value = voice.env[0].out;
        else if (source == Envelope2) value = voice.env[1].out;
        else if (source == Lfo1) value = voice.lfo[0].out;
        else if (source == Lfo2) value = voice.lfo[1].out;
        else value = float((voice.note - 48) * 2);
        const float product = value * routeScale(route[1]);
        if (destination >= kChannelParamBase) continue;
        params[destination] = dsp::clampParam(params[destination] + product);
    }
    engine.voices[v].setParams(params, engine.rates);
}

void Patch::applyToChannel(SynthEngine& engine, int ch) {
    const uint8_t* patch = find(engine.patchBank, engine.programCount, engine.channelControls[ch][0]);
    float* params = engine.channelParams[ch];
    for (int k = 0; k < kChannelParamCount; ++k) params[k] = float(patch[kChannelParamBase + k]);

    const int routes = patch[kRouteCountOffset];
    for (int r = 0; r < routes; ++r) {
        const uint8_t* route = patch + kRoutesOffset + kRouteSize * r;
        const uint8_t source = route[0];
        const uint8_t destination = route[2];
        if (destination < kChannelParamBase || destination >= kParamEnd) continue;
        if (source >= Envelope1) continue;
        // Velocity belongs to voices; in a channel route it reads as 0.
        const float value = source == Velocity ? 0.0f : float(engine.channelControls[ch][source]);
        float& slot = params[destination - kChannelParamBase];
        slot = dsp::clampParam(slot + value * routeScale(route[1]));
    }
    engine.channels[ch].setParams(params, engine.rates);
}
