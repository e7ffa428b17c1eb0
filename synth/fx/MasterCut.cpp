#include "synth/fx/MasterCut.h"

// Least body until the master cut is built: passes the mix.
void MasterCut::setParams(float, float, const RateConstants&) {}
void MasterCut::render(float*, int) {}
