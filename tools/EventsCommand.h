// The listing `tunepack events` prints.
#pragma once

#include <cstdio>
#include <string>

#include "tools/ImageFile.h"

// Runs the song through the player's own transport and sequencer, without
// rendering any sound, and writes one line per event stream, in the order the
// player applies them: "TICK SAMPLE BYTES", SAMPLE counted from the song's
// first sample, BYTES the stream in uppercase hex pairs, its closing FD
// included. The last line is the tick that ends the song. Each line goes to
// out as soon as its tick is reached.
void listEvents(const ImageFile& file, std::FILE* out);
// The same listing as one string.
std::string listEvents(const ImageFile& file);
