// Small fixture images shared by the tests.
#pragma once

#include <cstdint>
#include <vector>

#include "player/ImageWriter.h"

// A little song on channels 0, 3 and 15 that touches every section: a tempo
// change, program changes, controllers, a pitch bend, notes with releases,
// a two-program patch bank with routes, and two texts.
ImageWriter smallSongWriter();
std::vector<uint8_t> smallSongImage(ImageLayout* layout = nullptr);
