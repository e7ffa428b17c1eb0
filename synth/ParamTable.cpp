/*
 * Describes the bytes of a patch ahead of its modulation routes, and those of the global block, as
 * two tables with a name, range, default and meaning for each parameter. A row's index is its
 * parameter's byte offset, so a raw block and its table can be walked side by side. RowWriter
 * fills the rows from the offsets the sound units define, and each table is built at the first
 * call that asks for it, then shared as a read-only view. Lookup by name goes through findParam,
 * and the shaper's two values, whose sense depends on its mode, get their names from a separate
 * function.
 */
#include "synth/ParamTable.h"

#include <array>

#include "synth/GlobalParams.h"
#include "synth/Patch.h"
#include "synth/fx/Channel.h"
#include "synth/fx/Compressor.h"
#include "synth/voice/Lfo.h"
#include "synth/voice/Oscillator.h"
#include "synth/voice/Shaper.h"
#include "synth/voice/StateVariableFilter.h"
#include "synth/voice/Voice.h"

namespace {

// Values run on the 0 to 128 scale; polyphony and the route count take any byte.
constexpr uint8_t kValueMax = 128;
constexpr uint8_t kByteMax = 255;

constexpr ModeName kOscModes[] = {{"off", Oscillator::Off},     {"saw", Oscillator::Saw},
                                  {"pulse", Oscillator::Pulse}, {"sine", Oscillator::Sine},
                                  {"noise", Oscillator::Noise}, {"fm", Oscillator::Fm}};
constexpr ModeName kFilterModes[] = {
    {"through", StateVariableFilter::Through},   {"lowpass", StateVariableFilter::LowPass},
    {"bandpass", StateVariableFilter::BandPass}, {"highpass", StateVariableFilter::HighPass},
    {"notch", StateVariableFilter::Notch},       {"peak", StateVariableFilter::Peak}};
constexpr ModeName kRoutings[] = {{"single", Voice::Single}, {"serial", Voice::Serial}, {"parallel", Voice::Parallel}};
// Both the voice's and the channel's shaper rows use this list. Its last entry also sets the
// largest value those rows allow, so a mode with a higher value has to go at the end.
constexpr ModeName kShaperModes[] = {{"off", Shaper::Off},           {"overdrive", Shaper::Overdrive},
                                     {"clip", Shaper::Clip},         {"bitcrush", Shaper::Bitcrush},
                                     {"samplerate", Shaper::SampleRate}, {"lowpass", Shaper::LowPass},
                                     {"bandpass", Shaper::BandPass}, {"highpass", Shaper::HighPass},
                                     {"notch", Shaper::Notch},       {"peak", Shaper::Peak}};
constexpr ModeName kLfoShapes[] = {{"saw", Lfo::Saw},
                                   {"triangle", Lfo::Triangle},
                                   {"square", Lfo::Square},
                                   {"sine", Lfo::Sine},
                                   {"sample-and-hold", Lfo::SampleAndHold}};
constexpr ModeName kPolarities[] = {{"positive", Lfo::Positive}, {"negative", Lfo::Negative}, {"bipolar", Lfo::Bipolar}};
constexpr ModeName kEffectOrders[] = {{"shaper-first", 0}, {"chorus-first", 1}};
constexpr ModeName kDetectors[] = {{"off", 0}, {"peak", 1}, {"rms", 2}};
constexpr ModeName kStereo[] = {{"linked", 0}, {"per-side", 1}};

// Oscillator and filter modes define eight values: 6 and 7 are off and
// through, beyond the names.
constexpr uint8_t kOscModeMax = 7;
constexpr uint8_t kFilterModeMax = 7;

// Fills the rows of a table, each at its offset.
struct RowWriter {
    // A view of the table being built, which the maker functions own. Writes go straight to the
    // given offset without a bounds check, and a second write to one offset replaces the first. An
    // offset nobody writes stays an empty row, so a new parameter byte needs a call here.
    std::span<ParamInfo> rows;

    void value(const char* group, const char* key, int offset, uint8_t def, const char* meaning,
               uint8_t min = 0, uint8_t max = kValueMax) {
        rows[size_t(offset)] = {group, key, offset, min, max, def, ParamKind::Value, {}, meaning};
    }
    void toggle(const char* group, const char* key, int offset, const char* meaning) {
        rows[size_t(offset)] = {group, key, offset, 0, 1, 0, ParamKind::Switch, {}, meaning};
    }
    // The row keeps a view of the names, not a copy, so they must live as long as the table, as
    // the constant lists above do.
    void mode(const char* group, const char* key, int offset, std::span<const ModeName> names, uint8_t def,
              const char* meaning, uint8_t max = 0) {
        // A max of 0 means the last name's value is the limit: the detector list ends at 2, so its
        // row allows 0 to 2. The oscillators and filters pass 7 instead, which admits two values
        // that have no name, so code that looks up a mode's name must cope with finding none.
        const uint8_t last = max != 0 ? max : names.back().value;
        rows[size_t(offset)] = {group, key, offset, 0, last, def, ParamKind::Mode, names, meaning};
    }

    // The units shared between the voice, the channel and the master
    // section, in the order their setParams reads them.
    void shaper(const char* group, int base) {
        // Takes four bytes from base on. The default drive of 32 is unity gain; 0 gives a quarter
        // and 128 gives 64 times.
        mode(group, "mode", base, kShaperModes, Shaper::Off, "distortion or filter mode; a and b by mode");
        value(group, "drive", base + 1, 32, "input gain 2^((drive - 32) / 16)");
        value(group, "a", base + 2, 0, "the mode's first value");
        value(group, "b", base + 3, 0, "the mode's second value");
    }
    // Takes nine bytes from base on. In the global block that is 13 to 21, which ends exactly at
    // its 22 values.
    void compressor(const char* group, int base) {
        mode(group, "detector", base, kDetectors, 0, "level detector; off bypasses the compressor");
        mode(group, "stereo", base + 1, kStereo, 0, "detect the mid signal, or each side alone");
        toggle(group, "makeup", base + 2, "scale the output up by 1 / threshold");
        value(group, "lookahead", base + 3, 0, "look-ahead in milliseconds");
        // 0 dB falls between two steps, so the default of 90 is the nearest one: 8 x 2^(-2.97),
        // about 1.02.
        value(group, "threshold", base + 4, 90, "8 x 2^(10 x (threshold / 128 - 1)); 0 dB at 89.6");
        value(group, "ratio", base + 5, 128, "0 no compression, 128 limiting");
        value(group, "attack", base + 6, 16, "smoothing while the gain falls");
        value(group, "release", base + 7, 64, "smoothing while the gain rises");
        value(group, "output", base + 8, 64, "output gain 2^((output - 64) / 16)");
    }
};

const char* const kOscGroups[] = {"osc1", "osc2", "osc3"};
const char* const kFilterGroups[] = {"filter1", "filter2"};
const char* const kEnvGroups[] = {"env1", "env2"};
const char* const kLfoGroups[] = {"lfo1", "lfo2"};

using PatchRows = std::array<ParamInfo, Patch::kRoutesOffset>;
using GlobalRows = std::array<ParamInfo, kGlobalParamCount>;

// The array ends where the routes begin: their number varies from patch to patch, so they have no
// rows, only the count does.
PatchRows makePatchRows() {
    PatchRows rows{};
    RowWriter t{rows};
    t.value("voice", "pan", Voice::kPan, 64, "0 left, 64 centre, 128 right, equal power");
    t.value("voice", "transpose", Voice::kTranspose, 64, "(transpose - 64) semitones for all three oscillators");
    // Each oscillator has six bytes in a row. A transpose of 64 leaves the pitch alone, and detune
    // spans half a semitone either way: 0 is -0.5, 128 is +0.5.
    for (int o = 0; o < 3; ++o) {
        const char* g = kOscGroups[o];
        const int b = Voice::kOscParams[o];
        t.mode(g, "mode", b, kOscModes, Oscillator::Off, "waveform; 6 and 7 are off", kOscModeMax);
        t.toggle(g, "ring", b + 1, "multiply the earlier oscillators' sum instead of adding");
        t.value(g, "transpose", b + 2, 64, "(transpose - 64) semitones");
        t.value(g, "detune", b + 3, 64, "(detune - 64) / 128 semitones");
        t.value(g, "color", b + 4, 64, "saw peak position, pulse width, noise colour");
        t.value(g, "level", b + 5, 128, "level / 128");
    }
    for (int f = 0; f < 2; ++f) {
        const char* g = kFilterGroups[f];
        const int b = Voice::kFilterParams[f];
        t.mode(g, "mode", b, kFilterModes, StateVariableFilter::Through, "filter type; 6 and 7 pass through",
               kFilterModeMax);
        t.value(g, "cutoff", b + 1, 128, "2^(10 x (cutoff / 128 - 1)) of the sample rate: 13.7 Hz to 14.7 kHz");
        // Damping runs backwards to the value: 0 gives full damping of 1, 128 gives none.
        t.value(g, "resonance", b + 2, 0, "damping 1 - resonance / 128");
    }
    t.mode("voice", "filter_routing", Voice::kFilterRouting, kRoutings, Voice::Single,
           "filter 1 only, filter 1 then 2, or both side by side");
    t.value("voice", "filter_balance", Voice::kFilterBalance, 64, "parallel routing: 0 filter 1 only, 128 filter 2 only");
    t.shaper("shaper", Voice::kShaperParams);
    for (int e = 0; e < 2; ++e) {
        const char* g = kEnvGroups[e];
        const int b = Voice::kEnvParams[e];
        // The scale is exponential: 0 takes 1 frame, 64 takes 2^6 = 64 frames and 128 takes 2^12 =
        // 4096.
        t.value(g, "attack", b, 0, "rise to full level in 2^(0.09375 x attack) frames");
        // The factor is what remains after each frame: at 0 it is 0, so the level drops at once,
        // and at 128 it is 1 - 2^(-11), about 0.9995, a very long fall.
        t.value(g, "decay", b + 1, 64, "fall to the sustain level, per frame x (1 - 2^(-11 x decay / 128))");
        t.value(g, "sustain", b + 2, 128, "sustain level");
        t.value(g, "sustain_time", b + 3, 64, "while held: 64 holds, below fades out, above swells");
        t.value(g, "release", b + 4, 32, "fall after the key is released, on the decay's scale");
        t.value(g, "gain", b + 5, 128, "output gain / 128; envelope 1 is the voice's loudness");
    }
    for (int l = 0; l < 2; ++l) {
        const char* g = kLfoGroups[l];
        const int b = Voice::kLfoParams[l];
        t.mode(g, "shape", b, kLfoShapes, Lfo::Sine, "waveform");
        t.toggle(g, "key_sync", b + 1, "restart at the start phase on every note");
        t.toggle(g, "one_shot", b + 2, "run one cycle, then hold the last value");
        // By these figures 64 steps multiply the speed by 32, so it doubles every 12.8 steps.
        t.value(g, "rate", b + 3, 64, "0.084 Hz at 0, 2.7 Hz at 64, 86 Hz at 128");
        t.value(g, "start_phase", b + 4, 0, "phase at key sync, in 128ths of a cycle");
        t.mode(g, "polarity", b + 5, kPolarities, Lfo::Bipolar, "output 0 to amount, 0 to -amount, or centred");
        t.value(g, "amount", b + 6, 128, "output size");
    }
    t.toggle("voice", "osc_key_sync", Voice::kOscKeySync, "restart the oscillators' phases at every note");

    // The Channel offsets count from the start of the channel's own part of the patch, so the base
    // is added to reach the patch byte. The Voice offsets above are used as they are.
    const int c = Patch::kChannelParamBase;
    t.value("channel", "level", c + Channel::kLevel, 128, "level into the master mix, level / 128 x 0.6");
    t.value("channel", "reverb_send", c + Channel::kReverbSend, 0, "send to the reverb, after the level");
    t.value("channel", "delay_send", c + Channel::kDelaySend, 0, "send to the delay, after the level");
    t.mode("channel", "effect_order", c + Channel::kEffectOrder, kEffectOrders, 0, "order of shaper and chorus");
    t.value("bass", "boost", c + Channel::kBassBoost, 0, "150 Hz low-shelf boost of 2^(boost / 128); 0 off");
    t.shaper("channel_shaper", c + Channel::kShaperParams);
    const int chorus = c + Channel::kChorusParams;
    // Below 64 the wet signal is inverted: 0 gives -1, 128 gives +1. The feedback follows the same
    // scale.
    t.value("chorus", "mix", chorus, 64, "wet (mix - 64) / 64; 64 off");
    t.value("chorus", "feedback", chorus + 1, 64, "(feedback - 64) / 64: flanger resonance");
    // The default of 32 is 256 samples, and the default depth of 8 sweeps by about 64 samples.
    t.value("chorus", "delay_left", chorus + 2, 32, "left base delay, x 8 samples");
    t.value("chorus", "delay_right", chorus + 3, 32, "right base delay, x 8 samples");
    t.value("chorus", "rate", chorus + 4, 48, "sweep speed, 0.02 Hz to 20 Hz");
    t.value("chorus", "depth", chorus + 5, 8, "sweep depth, depth / 128 x 1023 samples");
    t.value("chorus", "stereo_phase", chorus + 6, 96, "right side's sweep: 64 in phase, 96 a quarter ahead");
    t.compressor("compressor", c + Channel::kCompressorParams);

    // Polyphony starts at 1, so a channel can hold at least one voice. Both counts here may go up
    // to 255, as they are plain numbers and not on the 0 to 128 scale.
    t.value("patch", "polyphony", Patch::kPolyphonyOffset, 4, "most voices a channel playing this program holds", 1,
            kByteMax);
    t.value("patch", "route_count", Patch::kRouteCountOffset, 0, "modulation routes that follow, 3 bytes each", 0,
            kByteMax);
    return rows;
}

// These defaults are a usable starting point, not the neutral block: the reverb level starts at
// 63, about half, where the neutral block has 0. The delay mix, the high cut and the compressor's
// detector are off in both.
GlobalRows makeGlobalRows() {
    GlobalRows rows{};
    RowWriter t{rows};
    const int r = kReverbParams;
    t.value("reverb", "time", r, 42, "reverb time: 63 its natural length, higher longer");
    t.value("reverb", "brightness", r + 1, 112, "higher keeps more highs in the tail; 128 undamped");
    t.value("reverb", "low_cut", r + 2, 32, "low cut on the reverb's output, (low_cut / 128)^4");
    t.value("reverb", "level", r + 3, 63, "reverb input level, level / 128");
    const int d = kDelayParams;
    t.value("delay", "mix", d, 64, "wet (mix - 64) / 64; 64 off");
    t.value("delay", "feedback", d + 1, 64, "(feedback - 64) / 64 of the echo goes back in");
    // The defaults lie a little apart, so the echoes differ between the sides: 62 x 248 = 15376
    // samples on the left, 66 x 248 = 16368 on the right.
    t.value("delay", "time_left", d + 2, 62, "left delay, x 248 samples");
    t.value("delay", "time_right", d + 3, 66, "right delay, x 248 samples");
    t.value("delay", "lfo_rate", d + 4, 0, "speed of the delay-time sweep, 0.02 Hz to 20 Hz");
    t.value("delay", "lfo_depth", d + 5, 0, "sweep depth, depth / 128 x 1023 samples");
    t.value("delay", "stereo_phase", d + 6, 64, "phase of the right side's sweep: 64 in phase");
    // The added 1 keeps the cut above zero: at 0 it is (1 / 128)^2, about 0.00006, enough to
    // remove DC.
    t.value("master", "low_cut", kMasterLowCut, 0, "master low cut ((low_cut + 1) / 128)^2; 0 a DC blocker");
    t.value("master", "high_cut", kMasterHighCut, 127, "master high cut ((high_cut + 1) / 128)^2; 127 off");
    t.compressor("master_compressor", kMasterCompressorParams);
    return rows;
}

}  // namespace

// The static table is built once, at the first call, and the language makes that safe when threads
// race for it. The view stays valid for the rest of the program.
std::span<const ParamInfo> patchParams() {
    static const PatchRows rows = makePatchRows();
    return rows;
}

std::span<const ParamInfo> globalParams() {
    static const GlobalRows rows = makeGlobalRows();
    return rows;
}

// Compares both names exactly, case included, in offset order. The group is needed because keys
// repeat: "level" exists for the oscillators, the channel and the reverb. The result points into
// the caller's table, and is null when no row matches.
const ParamInfo* findParam(std::span<const ParamInfo> table, std::string_view group, std::string_view key) {
    for (const ParamInfo& p : table)
        if (group == p.group && key == p.key) return &p;
    return nullptr;
}

std::span<const ModeName> shaperModeNames() { return kShaperModes; }

// Names what the shaper's a and b bytes mean in the given mode. A null name marks a value the mode
// has no name for: the samplerate mode names only a, and off or an unknown mode names neither, so
// callers must check before using one as text.
ShaperValueNames shaperValueNames(int mode) {
    switch (mode) {
    case Shaper::Overdrive:
    case Shaper::Clip: return {"level", "bias", 128, 64};
    case Shaper::Bitcrush: return {"step", "mask", 0, 0};
    case Shaper::SampleRate: return {"rate", nullptr, 64, 0};
    case Shaper::LowPass:
    case Shaper::BandPass:
    case Shaper::HighPass:
    case Shaper::Notch:
    case Shaper::Peak: return {"cutoff", "resonance", 64, 0};
    default: return {nullptr, nullptr, 0, 0};
    }
}
