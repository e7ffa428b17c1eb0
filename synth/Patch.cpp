#include "synth/Patch.h"

#include <algorithm>
#include <cstring>

#include "synth/Dsp.h"
#include "synth/LittleEndian.h"
#include "synth/fx/Channel.h"
#include "synth/voice/Voice.h"

namespace {

float routeScale(uint8_t amount) { return (float(amount) - 64.0f) * (1.0f / 128.0f) * 2.0f; }

// Stands in for every program of a bank that holds none.
constexpr uint8_t kSilentPatch[Patch::kRoutesOffset] = {};

// Converts Count (at least 16) bytes into floats, sixteen at a time:
// interleaved with zeros into four vectors of integers and converted
// (exactly) side by side. A count that is not a multiple of sixteen ends
// with a block that overlaps the one before, so that no load reads past the
// bytes; the overlap is stored twice with the same values. The vectors are
// stored whole, so that later loads of the values are forwarded from the
// stores.
template <int Count>
void convertBytes(const uint8_t* bytes, float* values) {
    using Bytes = uint8_t __attribute__((vector_size(16)));
    using Halves = uint16_t __attribute__((vector_size(16)));
    using Words = int32_t __attribute__((vector_size(16)));
    using Floats = float __attribute__((vector_size(16)));
    constexpr int kBlock = 16;
    static_assert(Count >= kBlock, "the last block starts inside the bytes");
    auto convert = [bytes, values](int k) {
        Bytes b;
        std::memcpy(&b, bytes + k, sizeof b);
        const Bytes zero = {};
        const Halves none = {};
        const Halves low = reinterpret_cast<Halves>(
            __builtin_shufflevector(b, zero, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23));
        const Halves high = reinterpret_cast<Halves>(
            __builtin_shufflevector(b, zero, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31));
        auto words = [](Halves h) { return __builtin_convertvector(reinterpret_cast<Words>(h), Floats); };
        const Floats f[4] = {words(__builtin_shufflevector(low, none, 0, 8, 1, 9, 2, 10, 3, 11)),
                             words(__builtin_shufflevector(low, none, 4, 12, 5, 13, 6, 14, 7, 15)),
                             words(__builtin_shufflevector(high, none, 0, 8, 1, 9, 2, 10, 3, 11)),
                             words(__builtin_shufflevector(high, none, 4, 12, 5, 13, 6, 14, 7, 15))};
        std::memcpy(values + k, f, sizeof f);
    };
    int k = 0;
    for (; k + kBlock <= Count; k += kBlock) convert(k);
    if (k < Count) convert(Count - kBlock);
}

}  // namespace

uint32_t Patch::programCount(const uint8_t* bank) {
    if (bank == nullptr) return 0;
    uint32_t count = std::min(readLe32(bank) / 4, kProgramLimit);
    for (uint32_t n = 1; n < count; ++n) count = std::min(count, readLe32(bank + 4 * n) / 4);
    return count;
}

const uint8_t* Patch::find(const uint8_t* bank, uint32_t programs, int program) {
    if (programs == 0) return kSilentPatch;
    if (uint32_t(program) >= programs) program = 0;
    return bank + readLe32(bank + 4 * program);
}

bool Patch::bankFits(const uint8_t* bank, size_t size) {
    if (size < 4) return false;
    // With the first entry inside the bank, counting reads only entries
    // before it.
    if (readLe32(bank) > size) return false;
    const uint32_t programs = programCount(bank);
    for (uint32_t n = 0; n < programs; ++n) {
        const uint64_t offset = readLe32(bank + 4 * n);
        if (offset + kRoutesOffset > size) return false;
        if (offset + kRoutesOffset + uint64_t(kRouteSize) * bank[offset + kRouteCountOffset] > size) return false;
    }
    return true;
}

void Patch::applyToVoice(const uint8_t* patch, const uint8_t* controls, Voice& voice, float* params,
                         const RateConstants& rates) {
    voiceRow(patch, controls, voice, params);
    voice.setParams(params, rates);
}

void Patch::voiceRow(const uint8_t* patch, const uint8_t* controls, const VoiceControl& voice, float* params) {
    convertBytes<kVoiceParamCount>(patch, params);

    const int routes = patch[kRouteCountOffset];
    for (int r = 0; r < routes; ++r) {
        const uint8_t* route = patch + kRoutesOffset + kRouteSize * r;
        const uint8_t source = route[0];
        const uint8_t destination = route[2];
        // The channel's parameters, and indices beyond them, are not the voice's.
        if (destination >= kChannelParamBase) continue;
        // Four kinds of source, each read by its index rather than through a
        // jump for every source number: a jump table mispredicts as often
        // as the sources of successive routes differ.
        float value;
        if (source < Envelope1) {
            // controls[0] is the program; source 0 is the velocity.
            const float controller = float(controls[source]);
            value = source == Velocity ? voice.velocity : controller;
        } else if (source < Lfo1) {
            value = voice.env[source - Envelope1].out;
        } else if (source < Key) {
            value = voice.lfo[source - Lfo1].out();
        } else {
            value = float((voice.note - 48) * 2);
        }
        params[destination] = dsp::clampParam(params[destination] + value * routeScale(route[1]));
    }
}

void Patch::applyToChannel(const uint8_t* patch, const uint8_t* controls, Channel& channel, float* params,
                           const RateConstants& rates) {
    // The channel's values, polyphony, route count and routes, and the
    // controllers: the same bytes as last time give the parameters the
    // channel already has.
    const int routes = patch[kRouteCountOffset];
    uint64_t controlBytes;
    std::memcpy(&controlBytes, controls, sizeof controlBytes);
    static_assert(sizeof controlBytes == kChannelControlCount);
    if (channel.inputs.same(controlBytes, patch + kChannelParamBase,
                            kRoutesOffset - kChannelParamBase + kRouteSize * routes))
        return;

    convertBytes<kChannelParamCount>(patch + kChannelParamBase, params);

    for (int r = 0; r < routes; ++r) {
        const uint8_t* route = patch + kRoutesOffset + kRouteSize * r;
        const uint8_t source = route[0];
        const uint8_t destination = route[2];
        if (destination < kChannelParamBase || destination >= kParamEnd) continue;
        if (source >= Envelope1) continue;
        // Velocity belongs to voices; in a channel route it reads as 0.
        const float value = source == Velocity ? 0.0f : float(controls[source]);
        float& slot = params[destination - kChannelParamBase];
        slot = dsp::clampParam(slot + value * routeScale(route[1]));
    }
    channel.setParams(params, rates);
}
