// A song image built from the fuzzer's choices with the image writer, so that
// nearly every input is an image the check accepts and plays.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/fuzz/FuzzSupport.h"

// Any patch bytes, routes, polyphony, global parameters and phoneme texts, up
// to four tempo records, an end tick now and then, and a few dozen events of
// every kind on every channel within a few hundred ticks, so that songs often
// end inside a short render. Empty when the writer or the check refuses it.
std::vector<uint8_t> fuzzSongImage(FuzzInput& in);
