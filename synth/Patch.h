// Programs of the patch bank and the per-frame rebuild of voice and channel
// parameters from a patch's bytes plus its modulation routes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "synth/RateConstants.h"
#include "synth/fx/Channel.h"
#include "synth/voice/Voice.h"

// The largest patch bank a song image or a host may hand the engine.
constexpr uint32_t kMaxPatchBank = 1048576;
constexpr int kChannelControlCount = 8;  // a channel's program, then controllers 1 to 7

struct Patch {
    // The voice's parameters, then the channel's, then polyphony, route count
    // and routes.
    static constexpr int kChannelParamBase = kVoiceParamCount;  // first channel parameter index
    static constexpr int kParamEnd = kChannelParamBase + kChannelParamCount;  // first index no route applies to
    static constexpr int kPolyphonyOffset = kParamEnd;
    static constexpr int kRouteCountOffset = kPolyphonyOffset + 1;
    static constexpr int kRoutesOffset = kRouteCountOffset + 1;
    static constexpr int kRouteSize = 3;

    enum Source : uint8_t {
        Velocity = 0,
        Envelope1 = 8,
        Envelope2 = 9,
        Lfo1 = 10,
        Lfo2 = 11,
        Key = 12,  // and above
    };

    static constexpr uint32_t kProgramLimit = 128;

    // Number of programs the bank holds, at most 128: its offset table ends
    // where the first patch begins, that is at the smallest offset it holds.
    // Reads only entries that lie before the first entry's offset; a null
    // bank holds none.
    static uint32_t programCount(const uint8_t* bank);
    // The patch of a program. A program the bank does not hold plays program
    // 0; when the bank holds no program at all, every program plays a silent
    // built-in patch (all values 0, polyphony 0, no routes), whose notes take
    // no voice.
    static const uint8_t* find(const uint8_t* bank, uint32_t programs, int program);
    // True when every program the bank holds lies inside its size bytes,
    // routes included, so that no program 0..127 reads past the end.
    static bool bankFits(const uint8_t* bank, size_t size);

    // The modulation matrix: params, the 59 values of one voice, start from
    // the patch's bytes; the routes add the voice's velocity, envelopes, LFOs
    // and key and the controllers of its channel (controls,
    // kChannelControlCount bytes); the voice then takes the result.
    static void applyToVoice(const uint8_t* patch, const uint8_t* controls, Voice& voice, float* params,
                             const RateConstants& rates);
    // The matrix alone: the voice's 59 values into params, for a voice to
    // take later (Voice::setParams).
    static void voiceRow(const uint8_t* patch, const uint8_t* controls, const VoiceControl& voice, float* params);
    // The same for the 25 values of a channel, from its controllers only;
    // params are the channel's own, as the last call left them: when the
    // patch's bytes and the controllers are those of the last call, both
    // stay as they are.
    static void applyToChannel(const uint8_t* patch, const uint8_t* controls, Channel& channel, float* params,
                               const RateConstants& rates);
};
