#include "synth/voice/Envelope.h"

// Least body until the envelope is built: full level while the gate is held.
void Envelope::init() { stage = Off; }
void Envelope::setParams(const float*) {}
void Envelope::tick(int32_t gate) {
    if (stage == Off) return;
    if (gate) { level = 128.0f; out = 128.0f; } else { stage = Off; level = out = 0.0f; }
}
