// The description `tunepack info` prints.
#pragma once

#include <string>

#include "tools/ImageFile.h"

// Ticks per quarter note, end tick, tempo records, each channel's ten array
// counts, the section sizes, the patches with polyphony and route counts, and
// the texts; as plain text or as one JSON object.
std::string describeImage(const ImageFile& file, bool json);
