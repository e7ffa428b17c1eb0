// Build-time helper: draws Lumo's 165 x 100 picture, a night sky over dark
// hills with a glowing moon and the word LUMO in a small pixel font, and
// writes it as a BMP file image: 32 bits per pixel, bottom row first, the
// fourth byte of every pixel 0.
//
//   draw-picture OUT.bmp
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "tools/AtomicFile.h"

namespace {

constexpr int kWidth = 165;
constexpr int kHeight = 100;

struct Colour {
    float r, g, b;
};

Colour mix(Colour a, Colour b, float t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

Colour add(Colour a, Colour b, float amount) { return {a.r + b.r * amount, a.g + b.g * amount, a.b + b.b * amount}; }

// 5 x 7 glyphs of the four letters, one row per byte, bit 4 the leftmost.
struct Glyph {
    char letter;
    uint8_t rows[7];
};
constexpr Glyph kFont[] = {
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
};

const Glyph& glyph(char c) {
    for (const Glyph& g : kFont)
        if (g.letter == c) return g;
    return kFont[0];
}

// A fixed generator, so that the picture is the same on every build.
uint32_t nextRandom(uint32_t& state) {
    state = state * 196314165u + 907633515u;
    return state;
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw-picture OUT.bmp\n");
        return 1;
    }
    std::vector<Colour> px(kWidth * kHeight);
    auto at = [&](int x, int y) -> Colour& { return px[size_t(y) * kWidth + size_t(x)]; };

    const Colour skyTop{8, 10, 34}, skyLow{46, 44, 110}, hillFar{22, 26, 60}, hillNear{10, 12, 28};
    const Colour moonLight{255, 244, 206}, glow{255, 206, 120}, star{230, 235, 255};
    const float moonX = 130.0f, moonY = 28.0f, moonR = 11.0f;

    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const float t = float(y) / float(kHeight - 1);
            Colour c = mix(skyTop, skyLow, t * t);
            // The moon's halo, falling off with the square of the distance.
            const float d = std::hypot(float(x) - moonX, float(y) - moonY);
            if (d > moonR) c = add(c, glow, 0.55f * std::exp(-(d - moonR) * (d - moonR) / 180.0f));
            at(x, y) = c;
        }

    uint32_t seed = 0x4C554D4Fu;  // "LUMO"
    for (int i = 0; i < 55; ++i) {
        const int x = int(nextRandom(seed) >> 8) % kWidth;
        const int y = int(nextRandom(seed) >> 8) % 62;
        const float bright = 0.35f + float(nextRandom(seed) >> 24) / 400.0f;
        if (std::hypot(float(x) - moonX, float(y) - moonY) < moonR + 6) continue;
        at(x, y) = mix(at(x, y), star, bright);
    }

    // The moon: a soft-edged disc with a faint darker sea on it.
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const float d = std::hypot(float(x) - moonX, float(y) - moonY);
            const float cover = std::clamp(moonR + 0.5f - d, 0.0f, 1.0f);
            if (cover <= 0) continue;
            const float sea = std::hypot(float(x) - (moonX - 3), float(y) - (moonY + 2)) < 4.0f ? 0.9f : 1.0f;
            const Colour m{moonLight.r * sea, moonLight.g * sea, moonLight.b * (sea * 0.95f)};
            at(x, y) = mix(at(x, y), m, cover);
        }

    // Two rows of hills, the far one lit faintly by the moon.
    for (int x = 0; x < kWidth; ++x) {
        const float fx = float(x);
        const float far = 74.0f + 6.0f * std::sin(fx * 0.045f + 1.0f) + 3.0f * std::sin(fx * 0.11f);
        const float near = 84.0f + 5.0f * std::sin(fx * 0.06f + 3.2f) + 2.0f * std::sin(fx * 0.17f + 0.5f);
        for (int y = 0; y < kHeight; ++y) {
            if (float(y) >= near) at(x, y) = hillNear;
            else if (float(y) >= far) at(x, y) = add(hillFar, glow, 0.04f * std::max(0.0f, 1.0f - std::abs(fx - moonX) / 80.0f));
        }
    }

    // LUMO, three pixels to a font pixel, with a warm glow around it.
    const char* word = "LUMO";
    constexpr int kScale = 3, kLetterGap = 4;
    const int left = 12, top = 30;
    std::vector<uint8_t> ink(px.size(), 0);
    for (int i = 0; i < 4; ++i) {
        const Glyph& g = glyph(word[i]);
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5; ++col) {
                if (!(g.rows[row] & (0x10 >> col))) continue;
                for (int sy = 0; sy < kScale; ++sy)
                    for (int sx = 0; sx < kScale; ++sx) {
                        const int x = left + i * (5 * kScale + kLetterGap) + col * kScale + sx;
                        const int y = top + row * kScale + sy;
                        ink[size_t(y) * kWidth + size_t(x)] = 1;
                    }
            }
    }
    constexpr int kGlowReach = 5;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            float nearest = 1e9f;
            for (int dy = -kGlowReach; dy <= kGlowReach; ++dy)
                for (int dx = -kGlowReach; dx <= kGlowReach; ++dx) {
                    const int sx = x + dx, sy = y + dy;
                    if (sx < 0 || sy < 0 || sx >= kWidth || sy >= kHeight || !ink[size_t(sy) * kWidth + size_t(sx)]) continue;
                    nearest = std::min(nearest, std::hypot(float(dx), float(dy)));
                }
            if (nearest == 0.0f) {
                // Lighter at the top of each letter, like a lamp's glass.
                const float shade = 1.0f - 0.25f * float((y - top) % (kScale * 7)) / float(kScale * 7);
                at(x, y) = Colour{255, 222 * shade + 20, 150 * shade};
            } else if (nearest <= float(kGlowReach)) {
                at(x, y) = add(at(x, y), glow, 0.32f * std::exp(-nearest * nearest / 5.0f));
            }
        }

    const uint32_t pixelBytes = kWidth * kHeight * 4;
    std::vector<uint8_t> bmp;
    bmp.push_back('B');
    bmp.push_back('M');
    // Two bytes of padding end the file, as 32-bit writers commonly leave them.
    constexpr uint32_t kTrailingPad = 2;
    put32(bmp, 54 + pixelBytes + kTrailingPad);  // file size
    put32(bmp, 0);
    put32(bmp, 54);  // pixel offset
    put32(bmp, 40);  // information header
    put32(bmp, kWidth);
    put32(bmp, kHeight);  // positive: bottom row first
    put16(bmp, 1);
    put16(bmp, 32);
    put32(bmp, 0);     // no compression
    put32(bmp, 0);     // image size, may be 0 uncompressed
    put32(bmp, 2834);  // 72 dots per inch, in pixels per metre
    put32(bmp, 2834);
    put32(bmp, 0);
    put32(bmp, 0);
    auto byte = [](float v) { return uint8_t(std::lround(std::clamp(v, 0.0f, 255.0f))); };
    for (int y = kHeight - 1; y >= 0; --y)
        for (int x = 0; x < kWidth; ++x) {
            const Colour c = at(x, y);
            bmp.push_back(byte(c.b));
            bmp.push_back(byte(c.g));
            bmp.push_back(byte(c.r));
            bmp.push_back(0);
        }
    bmp.insert(bmp.end(), kTrailingPad, 0);

    try {
        writeFileAtomically(argv[1], bmp);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "draw-picture: %s\n", e.what());
        return 1;
    }
    return 0;
}
