#include "synth/voice/Voice.h"

// Least body until the voice is built.
void Voice::init(SeedSource& seeds) {
    for (Oscillator& o : osc) o.init(seeds.next());
    for (Envelope& e : env) e.init();
    for (StateVariableFilter& f : filter) f.init();
    for (Lfo& l : lfo) l.init(seeds.next());
    shaper.init();
}
void Voice::setParams(const float*, const RateConstants&) {}
void Voice::start(int32_t newNote, int32_t newVelocity, const RateConstants&) {
    note = newNote;
    velocity = static_cast<float>(newVelocity);
    gate = 1;
    env[0].stage = env[1].stage = Envelope::Attack;
}
void Voice::release() { gate = 0; }
void Voice::update() {
    env[0].tick(gate);
    env[1].tick(gate);
}
void Voice::render(float*, int, VoiceScratch&) {}
