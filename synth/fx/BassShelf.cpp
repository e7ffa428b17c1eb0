#include "synth/fx/BassShelf.h"

// Least body until the shelf is built: off.
void BassShelf::setParams(float, const RateConstants&) {}
void BassShelf::render(float*, int) {}
