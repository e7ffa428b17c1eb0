/*
 * Turns one note into sound, frame by frame. The caller sets parameters, calls start for a new
 * note, and calls update to step the envelopes and LFOs and aim the amplitude ramp; render then
 * passes the audio through oscillators, filters, shaper and amplifier. These stages hand their
 * samples on through VoiceScratch, so each relies on the ones before it having run in the same
 * frame. Two fields tie the calls together: ampStep, set by update and spent by rampGains, and
 * filterRouting, which decides which buffers the filters read and write.
 */
#include "synth/voice/Voice.h"

#include <algorithm>
#include <cmath>

#include "synth/CpuFeatures.h"
#include "synth/Dsp.h"
#include "synth/voice/LaneLoads.h"
#include "synth/voice/VoiceKernels.h"

namespace {

constexpr float kCentre = 64.0f;
// The ramp divisor is a fixed 128 samples, not the frame length.
constexpr float kRampSamples = 128.0f;

// Four lanes of floats: SSE2 registers on x86-64, plain IEEE single-precision
// operations per lane.
using Lanes = float __attribute__((vector_size(16)));
constexpr int kWidth = 4;
// Voices ramped in one pass: eight groups of four, eight independent chains.
constexpr int kMaxRampGroups = 8;
// 32 voices per pass; rampGains cuts longer lists into batches of this size.
constexpr int kMaxRampLanes = kWidth * kMaxRampGroups;

inline Lanes load(const float* p) { return loadLanes<Lanes>(p); }
inline void store(float* p, Lanes v) { storeLanes(p, v); }

}  // namespace

VoiceSeeds VoiceSeeds::draw(SeedSource& seeds) {
    VoiceSeeds s;
    // The order of the draws decides which generator gets which seed: with a fixed source,
    // swapping the two loops would change the sound of every voice.
    for (uint32_t& seed : s.osc) seed = seeds.next();
    for (uint32_t& seed : s.lfo) seed = seeds.next();
    return s;
}

void VoiceControl::initControl(const VoiceSeeds& seeds) {
    for (Envelope& e : env) e.init();
    for (int k = 0; k < 2; ++k) lfo[k].init(seeds.lfo[k]);
}

void VoiceControl::setControlParams(const float* p) {
    for (int k = 0; k < 2; ++k) env[k].setParams(p + Voice::kEnvParams[k]);
    for (int k = 0; k < 2; ++k) lfo[k].setParams(p + Voice::kLfoParams[k]);
}

void VoiceControl::startControl(int32_t newNote, int32_t newVelocity) {
    note = newNote;
    velocity = float(newVelocity);
    gate = 1;
    for (Envelope& e : env) e.stage = Envelope::Attack;
    for (Lfo& l : lfo) l.noteOn();
}

// Only clears the flag; the envelopes learn of it at the next stepControl, which passes the gate
// to tick.
void VoiceControl::release() { gate = 0; }

void VoiceControl::stepControl() {
    for (Envelope& e : env) e.tick(gate);
    for (Lfo& l : lfo) l.tick();
}

void Voice::init(const VoiceSeeds& seeds) {
    for (int k = 0; k < 3; ++k) osc[k].init(seeds.osc[k]);
    initControl(seeds);
    for (StateVariableFilter& f : filter) f.init();
    shaper.init();
}

void Voice::setParams(const float* p, const RateConstants& rc) {
    setAudioParams(p, rc);
    setControlParams(p);
}

void Voice::setAudioParams(const float* p, const RateConstants& rc) {
    transpose = p[kTranspose] - kCentre;
    // Written on each call, so a held note follows a changing transpose: note 60 with a parameter
    // of 76 gives 60 + 12 = 72.
    for (Oscillator& o : osc) o.noteValue = float(note) + transpose;
    filterRouting = dsp::roundToInt(p[kFilterRouting]);
    oscKeySync = dsp::roundToInt(p[kOscKeySync]);

    // Equal power: both sides at sqrt(0.5) in the centre. An unmodulated
    // patch byte may lie above 128; it is held at hard right rather than
    // giving the root of a negative number.
    const float x = std::min(p[kPan] * (1.0f / 128.0f), 1.0f);
    panLeft = std::sqrt(1.0f - x);
    panRight = std::sqrt(x);

    // 64 weights both filters fully; toward 128 filter 1 fades, toward 0 filter 2.
    const float b = (p[kFilterBalance] - kCentre) * (1.0f / 64.0f);
    // The side is chosen on the rounded offset. A value of 96 gives b = 0.5 and weights 0.5 and 1;
    // 32 gives b = -0.5 and weights 1 and 0.5. The weights matter only in parallel routing.
    if (dsp::roundToInt(p[kFilterBalance] - kCentre) >= 0) {
        filter1Mix = 1.0f - b;
        filter2Mix = 1.0f;
    } else {
        filter1Mix = 1.0f;
        filter2Mix = 1.0f + b;
    }

    for (int k = 0; k < 3; ++k) osc[k].setParams(p + kOscParams[k], rc);
    // Filter 2 runs only in serial and parallel routing. Filter 1 alone
    // leaves it as it stands, coefficients and memory; it takes the
    // parameters again in the first frame it runs (its memo tells whether
    // they differ from those its coefficients were made from).
    filter[0].setParams(p + kFilterParams[0], rc);
    if (filterRouting != Single) filter[1].setParams(p + kFilterParams[1], rc);
    shaper.setParams(p + kShaperParams, rc);
}

void Voice::start(int32_t newNote, int32_t newVelocity, const RateConstants& rc) {
    startControl(newNote, newVelocity);
    // setAudioParams made noteValue from the note held before this start, so it is made again once
    // startControl has stored the new one, and the pitch is derived only after that.
    for (Oscillator& o : osc) o.noteValue = float(note) + transpose;
    if (oscKeySync)
        for (Oscillator& o : osc) o.phase = 0;
    for (Oscillator& o : osc) o.setPitch(rc);
}

void Voice::update() {
    stepControl();
    // Must follow stepControl, or the ramp would aim at the previous frame's envelope.
    aimAmp(env[0].out);
}

// An envelope of 128 means amplitude 1. From amp 0.5 the step is 0.5 / 128, so 128 samples land on
// the target, 64 get halfway and 256 go on to 1.5. The next call measures from the amp actually
// reached, so the difference does not build up.
void Voice::aimAmp(float envelope) { ampStep = (envelope * (1.0f / 128.0f) - amp) * (1.0f / kRampSamples); }

bool Voice::render(float* channelBuffer, int n, VoiceScratch& scratch) {
    Oscillator* noisy[3];
    float* noise[3];
    int noisyCount = 0;
    addNoiseJobs(scratch, noisy, noise, noisyCount);
    Oscillator::renderNoiseLanes(noisy, noise, noisyCount, n);
    renderOscillators(scratch, n);
    // Sized for the most one voice can add: two jobs in the first stage (parallel routing), one in
    // each of the others.
    FilterJob first[2], second[1], shaperJob[1];
    int firstCount = 0, secondCount = 0, shaperCount = 0;
    addFilterJobs(scratch, first, firstCount, second, secondCount, shaperJob, shaperCount);
    const FilterStage stages[] = {{first, firstCount}, {second, secondCount}, {shaperJob, shaperCount}};
    renderFilterLanes(stages, 3, n);
    mixFilters(scratch, n);
    Voice* self = this;
    VoiceScratch* own = &scratch;
    rampGains(&self, &own, 1, n);
    // The ramp and the filters have already moved on by now, so a false result leaves amp and the
    // filter memories advanced even though nothing was added.
    return renderOutput(scratch, channelBuffer, n);
}

void Voice::addNoiseJobs(VoiceScratch& scratch, Oscillator** oscs, float** values, int& count) {
    for (int k = 0; k < 3; ++k) {
        if (!osc[k].makesNoise()) continue;
        // Appends from the caller's count on, so several voices can share one list; the arrays
        // need room for three more entries. The noise buffer goes by oscillator, not by list
        // position: if only oscillators 0 and 2 make noise, they use noise[0] and noise[2].
        oscs[count] = &osc[k];
        values[count++] = scratch.noise[k];
    }
}

void Voice::renderOscillators(VoiceScratch& scratch, int n) {
    // Cleared first because the three oscillators sum into this one buffer.
    std::fill(scratch.voiceBuffer, scratch.voiceBuffer + n, 0.0f);
    for (int k = 0; k < 3; ++k) {
        if (osc[k].makesNoise()) osc[k].combineNoise(scratch.noise[k], scratch.voiceBuffer, n);
        else osc[k].render(scratch.voiceBuffer, n);
    }
}

void Voice::addFilterJobs(VoiceScratch& scratch, FilterJob* first, int& firstCount, FilterJob* second,
                          int& secondCount, FilterJob* shaperJobs, int& shaperCount) {
    float* voiceBuffer = scratch.voiceBuffer;
    switch (filterRouting) {
    case Parallel:
        // Both filters read voiceBuffer, so neither may write to it; the other routings can work
        // in place.
        first[firstCount++] = {&filter[0], voiceBuffer, scratch.parallelBuffer};
        first[firstCount++] = {&filter[1], voiceBuffer, scratch.filterBuffer};
        break;
    case Single:
        first[firstCount++] = {&filter[0], voiceBuffer, voiceBuffer};
        break;
    default:
        first[firstCount++] = {&filter[0], voiceBuffer, voiceBuffer};
        // Goes in the second stage because its input is what filter 1 writes in the first.
        second[secondCount++] = {&filter[1], voiceBuffer, voiceBuffer};
        break;
    }
    StateVariableFilter* f = shaper.monoFilter();
    if (!f) return;
    if (filterRouting == Parallel)
        shaperJobs[shaperCount++] = {f, scratch.parallelBuffer, voiceBuffer, scratch.filterBuffer, filter1Mix,
                                     filter2Mix};
    else
        shaperJobs[shaperCount++] = {f, voiceBuffer, voiceBuffer};
}

void Voice::mixFilters(VoiceScratch& scratch, int n) {
    // With a shaper filter, its job has already blended the two outputs and left the result in
    // voiceBuffer; mixing here would overwrite it with the unshaped sum.
    if (filterRouting != Parallel || shaper.monoFilter()) return;
    float* voiceBuffer = scratch.voiceBuffer;
    const float* filtered1 = scratch.parallelBuffer;
    const float* filtered2 = scratch.filterBuffer;
    const float mix1 = filter1Mix;
    const float mix2 = filter2Mix;
    int i = 0;
    for (; i + kWidth <= n; i += kWidth)
        store(voiceBuffer + i, load(filtered1 + i) * mix1 + load(filtered2 + i) * mix2);
    for (; i < n; ++i) voiceBuffer[i] = filtered1[i] * mix1 + filtered2[i] * mix2;
}

// The gain is applied before the step, so a frame's first sample uses the
// amplitude the previous frame ended on. Four samples of a group's voices at
// a time, turned from one sample of every voice into four samples of each.
void Voice::rampGains(Voice* const* voices, VoiceScratch* const* scratch, int count, int n) {
    // For 70 voices the batches are 32, 32 and 6; the last takes two groups, with two lanes
    // unused.
    for (int base = 0; base < count; base += kMaxRampLanes) {
        const int lanes = std::min(kMaxRampLanes, count - base);
        const int groups = (lanes + kWidth - 1) / kWidth;
        Lanes a[kMaxRampGroups], step[kMaxRampGroups];
        // Unused lanes of the last group ramp nothing into a discarded buffer.
        float discard[kMaxFrameLength];
        float* gains[kMaxRampLanes];
        for (int k = 0; k < groups * kWidth; ++k) {
            Voice* v = k < lanes ? voices[base + k] : nullptr;
            a[k / kWidth][k % kWidth] = v ? v->amp : 0.0f;
            step[k / kWidth][k % kWidth] = v ? v->ampStep : 0.0f;
            gains[k] = v ? scratch[base + k]->gain : discard;
        }
        int i = 0;
        for (; i + kWidth <= n; i += kWidth) {
            for (int g = 0; g < groups; ++g) {
                const Lanes r0 = a[g];
                // The steps are added one at a time rather than multiplied out, so the values
                // match those of the one-sample loop below.
                const Lanes r1 = r0 + step[g];
                const Lanes r2 = r1 + step[g];
                const Lanes r3 = r2 + step[g];
                a[g] = r3 + step[g];
                // A four by four transpose. With voices A to D, r0 holds A0 B0 C0 D0 and r1 holds
                // A1 B1 C1 D1; t0 becomes A0 A1 B0 B1, t1 A2 A3 B2 B3, and joining their low
                // halves gives A0 A1 A2 A3 for the first voice.
                const Lanes t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
                const Lanes t1 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
                const Lanes t2 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
                const Lanes t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
                float* const* out = gains + g * kWidth;
                store(out[0] + i, __builtin_shufflevector(t0, t1, 0, 1, 4, 5));
                store(out[1] + i, __builtin_shufflevector(t0, t1, 2, 3, 6, 7));
                store(out[2] + i, __builtin_shufflevector(t2, t3, 0, 1, 4, 5));
                store(out[3] + i, __builtin_shufflevector(t2, t3, 2, 3, 6, 7));
            }
        }
        for (; i < n; ++i) {
            for (int g = 0; g < groups; ++g) {
                for (int l = 0; l < kWidth; ++l) gains[g * kWidth + l][i] = a[g][l];
                a[g] += step[g];
            }
        }
        // Only real voices are written back; the next aimAmp starts from this value.
        for (int k = 0; k < lanes; ++k) voices[base + k]->amp = a[k / kWidth][k % kWidth];
    }
}

void Voice::shapeOutput(VoiceScratch& scratch, int n) {
    // In a filter mode the shaper has already run as a job in renderFilterLanes, so running it
    // here would shape the samples twice.
    if (!shaper.monoFilter()) shaper.renderMono(scratch.voiceBuffer, n);
}

bool Voice::amplify(const float* samples, const float* gains, float panLeft, float panRight, float* channelBuffer,
                   int n, bool first) {
    const auto kernel = cpu::hasAvx2() ? avx2::amplify : sse2::amplify;
    // The kernel tests the samples before the gain, so a runaway signal is reported even while the
    // amplitude is zero.
    return dsp::carriesAreTame(kernel(samples, gains, panLeft, panRight, channelBuffer, n, first));
}

bool Voice::renderOutput(VoiceScratch& scratch, float* channelBuffer, int n) {
    shapeOutput(scratch, n);
    // What is added must be tested first.
    if (!dsp::allTame(scratch.voiceBuffer, n)) return false;
    return amplifyInto(scratch, channelBuffer, n, false);
}
