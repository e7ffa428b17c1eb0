// What lumo carries inside itself, one after another in one block of its
// data: the song image, the song's length in milliseconds (32-bit little
// endian) and the picture as a BMP file image. The block is written at build
// time by app/gen/Embed.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "synth/LittleEndian.h"

extern const uint8_t kEmbeddedData[];
extern const uint32_t kEmbeddedImageBytes;
extern const uint32_t kEmbeddedPictureBytes;

inline const uint8_t* embeddedImage() { return kEmbeddedData; }

inline uint32_t embeddedLengthMs() {
    return readLe32(kEmbeddedData + kEmbeddedImageBytes);
}

inline const uint8_t* embeddedPicture() { return kEmbeddedData + kEmbeddedImageBytes + 4; }
