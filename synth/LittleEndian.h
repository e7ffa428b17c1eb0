// Multi-byte values as the song image, the patch bank and lumo's embedded
// data store them: least significant byte first.
#pragma once

#include <cstdint>

inline uint32_t readLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
