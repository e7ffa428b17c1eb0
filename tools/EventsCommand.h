// The listing `tunepack events` prints.
#pragma once

#include <string>

#include "tools/ImageFile.h"

// Plays the song through the player's own transport and sequencer and writes
// one line per event stream, in the order the player applies them:
// "TICK SAMPLE BYTES", SAMPLE counted from the song's first sample, BYTES the
// stream in uppercase hex pairs, its closing FD included. The last line is
// the tick that ends the song.
std::string listEvents(const ImageFile& file);
