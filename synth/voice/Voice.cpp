#include "synth/voice/Voice.h"

#include <algorithm>
#include <cmath>

#include "synth/Dsp.h"

namespace {

constexpr float kCentre = 64.0f;
// The ramp divisor is a fixed 128 samples, not the frame length.
constexpr float kRampSamples = 128.0f;

}  // namespace

void Voice::init(SeedSource& seeds) {
    for (Oscillator& o : osc) o.init(seeds.next());
    for (Envelope& e : env) e.init();
    for (StateVariableFilter& f : filter) f.init();
    for (Lfo& l : lfo) l.init(seeds.next());
    shaper.init();
}

void Voice::setParams(const float* p, const RateConstants& rc) {
    transpose = p[kTranspose] - kCentre;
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
    if (dsp::roundToInt(p[kFilterBalance] - kCentre) >= 0) {
        filter1Mix = 1.0f - b;
        filter2Mix = 1.0f;
    } else {
        filter1Mix = 1.0f;
        filter2Mix = 1.0f + b;
    }

    for (int k = 0; k < 3; ++k) osc[k].setParams(p + kOscParams[k], rc);
    for (int k = 0; k < 2; ++k) env[k].setParams(p + kEnvParams[k]);
    for (int k = 0; k < 2; ++k) filter[k].setParams(p + kFilterParams[k], rc);
    for (int k = 0; k < 2; ++k) lfo[k].setParams(p + kLfoParams[k]);
    shaper.setParams(p + kShaperParams, rc);
}

void Voice::start(int32_t newNote, int32_t newVelocity, const RateConstants& rc) {
    note = newNote;
    for (Oscillator& o : osc) o.noteValue = float(note) + transpose;
    velocity = float(newVelocity);
    gate = 1;
    for (Envelope& e : env) e.stage = Envelope::Attack;
    if (oscKeySync)
        for (Oscillator& o : osc) o.phase = 0;
    for (Oscillator& o : osc) o.setPitch(rc);
    for (Lfo& l : lfo) l.noteOn();
}

void Voice::release() { gate = 0; }

void Voice::update() {
    for (Envelope& e : env) e.tick(gate);
    for (Lfo& l : lfo) l.tick();
    ampStep = (env[0].out * (1.0f / 128.0f) - amp) * (1.0f / kRampSamples);
}

bool Voice::render(float* channelBuffer, int n, VoiceScratch& scratch) {
    renderOscillators(scratch, n);
    FilterJob first[2], second[1];
    int firstCount = 0, secondCount = 0;
    addFilterJobs(scratch, first, firstCount, second, secondCount);
    renderFilterLanes(first, firstCount, second, secondCount, n);
    FilterJob shaperJob[1];
    int shaperCount = 0;
    mixFilters(scratch, n, shaperJob, shaperCount);
    renderFilterLanes(shaperJob, shaperCount, n);
    return renderOutput(scratch, channelBuffer, n);
}

void Voice::renderOscillators(VoiceScratch& scratch, int n) {
    std::fill(scratch.voiceBuffer, scratch.voiceBuffer + n, 0.0f);
    for (Oscillator& o : osc) o.render(scratch.voiceBuffer, n);
}

void Voice::addFilterJobs(VoiceScratch& scratch, FilterJob* first, int& firstCount, FilterJob* second,
                          int& secondCount) {
    float* voiceBuffer = scratch.voiceBuffer;
    switch (filterRouting) {
    case Parallel:
        first[firstCount++] = {&filter[0], voiceBuffer, scratch.parallelBuffer};
        first[firstCount++] = {&filter[1], voiceBuffer, scratch.filterBuffer};
        break;
    case Single:
        first[firstCount++] = {&filter[0], voiceBuffer, voiceBuffer};
        break;
    default:
        first[firstCount++] = {&filter[0], voiceBuffer, voiceBuffer};
        second[secondCount++] = {&filter[1], voiceBuffer, voiceBuffer};
        break;
    }
}

void Voice::mixFilters(VoiceScratch& scratch, int n, FilterJob* shaperJobs, int& shaperCount) {
    float* voiceBuffer = scratch.voiceBuffer;
    if (filterRouting == Parallel) {
        const float* filtered1 = scratch.parallelBuffer;
        const float* filtered2 = scratch.filterBuffer;
        for (int i = 0; i < n; ++i) voiceBuffer[i] = filtered1[i] * filter1Mix + filtered2[i] * filter2Mix;
    }
    if (StateVariableFilter* f = shaper.monoFilter()) shaperJobs[shaperCount++] = {f, voiceBuffer, voiceBuffer};
}

bool Voice::renderOutput(VoiceScratch& scratch, float* channelBuffer, int n) {
    float* voiceBuffer = scratch.voiceBuffer;
    if (!shaper.monoFilter()) shaper.renderMono(voiceBuffer, n);
    if (!dsp::allTame(voiceBuffer, n)) return false;

    // The gain is applied before the step, so a frame's first sample uses the
    // amplitude the previous frame ended on.
    float a = amp;
    const float step = ampStep;
    const float left = panLeft;
    const float right = panRight;
    for (int i = 0; i < n; ++i) {
        const float s = voiceBuffer[i] * a;
        a += step;
        channelBuffer[2 * i] += s * left;
        channelBuffer[2 * i + 1] += s * right;
    }
    amp = a;
    return true;
}
