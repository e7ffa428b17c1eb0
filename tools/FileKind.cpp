#include "tools/FileKind.h"

#include <cstring>

#include "player/ImageCheck.h"

namespace {

// Tab, line feed, form feed and carriage return are the only control
// characters that text files hold; an image's sizes and offsets are full of
// zero bytes well within its first kilobytes.
bool looksLikeText(const uint8_t* bytes, size_t size) {
    constexpr size_t kLookedAtBytes = 4096;
    if (size == 0) return false;
    const size_t n = size < kLookedAtBytes ? size : kLookedAtBytes;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = bytes[i];
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
        if (c == 0x7F) return false;
    }
    return true;
}

}  // namespace

FileKind guessFileKind(const uint8_t* bytes, size_t size) {
    if (size >= 4 && std::memcmp(bytes, "MThd", 4) == 0) return FileKind::midi;
    if (looksLikeText(bytes, size)) return FileKind::text;
    if (checkSongImage(bytes, size).ok) return FileKind::songImage;
    return FileKind::other;
}
