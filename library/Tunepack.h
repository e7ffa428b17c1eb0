// Tunepack's engine as a library. Check a song image from outside with
// checkSongImage, hand it to a SongPlayer (open, play), and pull interleaved
// stereo samples at 44100 Hz from SongPlayer::render; or drive the synthesizer
// directly through SongPlayer::engine, the EngineFront. The player is large:
// allocate it (std::make_unique), do not put it on the stack.
#pragma once

#include "player/ImageCheck.h"
#include "player/SongPlayer.h"
