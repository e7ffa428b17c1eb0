// Two songs that load the engine for measurements and for the render-hash
// guard, built from the engine's own sounds:
//   dense   ten channels of fast notes over 150 s, on Lumo's first ten patches;
//   stress  eight channels of four-note chords that keep all 32 voices busy,
//           every voice with three oscillators, both filters, the shaper and
//           both LFOs, every channel with its compressor, shaper, chorus and
//           both sends.
// Deterministic: the same bytes on every build.
#pragma once

#include <string>
#include <vector>

#include "tools/SongPack.h"

// patches: Lumo's patch bank, as readPatchFile gives it (songs/lumo/patches.toml).
SongSource denseBenchSong(const std::vector<PatchData>& patches);
SongSource stressBenchSong();
