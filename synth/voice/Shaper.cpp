#include "synth/voice/Shaper.h"

// Least body until the shaper is built: always off.
void Shaper::init() { filterA.init(); filterB.init(); }
void Shaper::setParams(const float*, const RateConstants&) {}
void Shaper::renderMono(float*, int) {}
void Shaper::renderStereo(float*, int) {}
