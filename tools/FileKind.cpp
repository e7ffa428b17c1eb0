#include "tools/FileKind.h"

#include <cstdint>

#include "player/ImageCheck.h"

namespace {

// Tab, line feed, form feed and carriage return are the only control
// characters that text files hold; an image's sizes and offsets are full of
// zero bytes well within its first kilobytes.
bool looksLikeText(const std::string& bytes) {
    constexpr size_t kLookedAtBytes = 4096;
    if (bytes.empty()) return false;
    const size_t n = bytes.size() < kLookedAtBytes ? bytes.size() : kLookedAtBytes;
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
        if (c == 0x7F) return false;
    }
    return true;
}

}  // namespace

FileKind guessFileKind(const std::string& bytes) {
    if (bytes.compare(0, 4, "MThd") == 0) return FileKind::midi;
    if (looksLikeText(bytes)) return FileKind::text;
    const auto* image = reinterpret_cast<const uint8_t*>(bytes.data());
    if (checkSongImage(image, bytes.size()).ok) return FileKind::songImage;
    return FileKind::other;
}
