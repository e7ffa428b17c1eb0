// Recognising a file given to the wrong command, so that the error can say
// what the file is and which command takes it.
#pragma once

#include <cstddef>
#include <cstdint>

enum class FileKind { midi, songImage, text, other };

// What the bytes look like: a Standard MIDI File (it opens with "MThd"), a
// song image that the checked loader accepts, text (song.toml, patches.toml
// or anything else without control characters), or none of these.
FileKind guessFileKind(const uint8_t* bytes, size_t size);
