#include "synth/fx/BassShelf.h"

#include <algorithm>
#include <cmath>
#include <emmintrin.h>

#include "synth/Dsp.h"

void BassShelf::setParams(float p, const RateConstants& rc) {
    if (memo.same(&p)) return;
    enabled = dsp::roundToInt(p);
    // Switched off, the stage keeps its coefficients and memory for later.
    if (enabled == 0) return;
    const float a = dsp::pow2(p / 128.0f);  // shelf amplitude: the boost is a^2
    const float sinw = rc.sin150;
    const float cosw = rc.cos150;
    // sqrt((A^2 + 1) - (A - 1)^2) is sqrt(2A), the slope-1 form of the cookbook's alpha term.
    const float beta = std::sqrt((a * a + 1.0f) - (a - 1.0f) * (a - 1.0f));
    const float bs = beta * sinw;
    const float a0 = (a + 1.0f) + (a - 1.0f) * cosw + bs;
    b0 = a * ((a + 1.0f) - (a - 1.0f) * cosw + bs) / a0;
    b1 = 2.0f * a * ((a - 1.0f) - (a + 1.0f) * cosw) / a0;
    b2 = a * ((a + 1.0f) - (a - 1.0f) * cosw - bs) / a0;
    a1 = -2.0f * ((a - 1.0f) + (a + 1.0f) * cosw) / a0;
    a2 = ((a + 1.0f) + (a - 1.0f) * cosw - bs) / a0;
}

void BassShelf::render(float* buffer, int n) {
    if (enabled == 0) return;
    // Both sides in one loop (they are independent), so that their feedback
    // chains overlap; coefficients and memory in locals, where the stores into
    // the buffer cannot reach them.
    const float c0 = b0, c1 = b1, c2 = b2, d1 = a1, d2 = a2;
    float px1[2] = {x1[0], x1[1]}, px2[2] = {x2[0], x2[1]}, py1[2] = {y1[0], y1[1]}, py2[2] = {y2[0], y2[1]};
    for (int i = 0; i < n; ++i) {
#pragma GCC unroll 2
        for (int side = 0; side < 2; ++side) {
            float& s = buffer[2 * i + side];
            const float x = s;
            const float y = c0 * x + c1 * px1[side] + c2 * px2[side] - d1 * py1[side] - d2 * py2[side];
            s = y;
            px2[side] = px1[side];
            px1[side] = x;
            py2[side] = py1[side];
            py1[side] = y;
        }
    }
    for (int side = 0; side < 2; ++side) {
        x1[side] = px1[side];
        x2[side] = px2[side];
        y1[side] = py1[side];
        y2[side] = py2[side];
    }
}

namespace {
// Two stages to a register, the left and right side of each in its lanes,
// every lane doing render's step for its side: y = b0 x + b1 x1 + b2 x2 -
// a1 y1 - a2 y2, added in that order. With Half the last register holds one
// stage in its low two lanes (the others stay zero).
template <int Registers, bool Half>
void shelvesSideBySide(BassShelf* const* stages, float* const* buffers, int n) {
    constexpr int kStages = 2 * Registers - int(Half);
    struct Set {
        __m128 v[Registers];
        __m128& operator[](size_t r) { return v[r]; }
        const __m128& operator[](size_t r) const { return v[r]; }
    };
    auto lanes = [&](auto field) {
        Set v;
        for (int r = 0; r < Registers; ++r) {
            const bool half = Half && r == Registers - 1;
            const BassShelf& a = *stages[2 * r];
            const BassShelf& b = *stages[std::min(2 * r + 1, kStages - 1)];
            v[size_t(r)] = _mm_setr_ps(field(a, 0), field(a, 1), half ? 0.0f : field(b, 0), half ? 0.0f : field(b, 1));
        }
        return v;
    };
    const auto c0 = lanes([](const BassShelf& s, int) { return s.b0; });
    const auto c1 = lanes([](const BassShelf& s, int) { return s.b1; });
    const auto c2 = lanes([](const BassShelf& s, int) { return s.b2; });
    const auto d1 = lanes([](const BassShelf& s, int) { return s.a1; });
    const auto d2 = lanes([](const BassShelf& s, int) { return s.a2; });
    auto x1 = lanes([](const BassShelf& s, int side) { return s.x1[side]; });
    auto x2 = lanes([](const BassShelf& s, int side) { return s.x2[side]; });
    auto y1 = lanes([](const BassShelf& s, int side) { return s.y1[side]; });
    auto y2 = lanes([](const BassShelf& s, int side) { return s.y2[side]; });
    for (int i = 0; i < n; ++i) {
#pragma GCC unroll 4
        for (int r = 0; r < Registers; ++r) {
            const size_t k = size_t(r);
            const bool half = Half && r == Registers - 1;
            float* a = buffers[2 * r] + 2 * i;
            float* b = half ? nullptr : buffers[2 * r + 1] + 2 * i;
            const __m128 low = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(a)));
            const __m128 x = half ? low : _mm_loadh_pi(low, reinterpret_cast<const __m64*>(b));
            const __m128 y = _mm_sub_ps(
                _mm_sub_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(c0[k], x), _mm_mul_ps(c1[k], x1[k])), _mm_mul_ps(c2[k], x2[k])),
                           _mm_mul_ps(d1[k], y1[k])),
                _mm_mul_ps(d2[k], y2[k]));
            _mm_storel_pi(reinterpret_cast<__m64*>(a), y);
            if (!half) _mm_storeh_pi(reinterpret_cast<__m64*>(b), y);
            x2[k] = x1[k];
            x1[k] = x;
            y2[k] = y1[k];
            y1[k] = y;
        }
    }
    for (int r = 0; r < Registers; ++r) {
        const size_t k = size_t(r);
        alignas(16) float v[4][4];
        _mm_store_ps(v[0], x1[k]);
        _mm_store_ps(v[1], x2[k]);
        _mm_store_ps(v[2], y1[k]);
        _mm_store_ps(v[3], y2[k]);
        const int count = Half && r == Registers - 1 ? 1 : 2;
        for (int u = 0; u < count; ++u) {
            BassShelf& s = *stages[2 * r + u];
            for (int side = 0; side < 2; ++side) {
                s.x1[side] = v[0][2 * u + side];
                s.x2[side] = v[1][2 * u + side];
                s.y1[side] = v[2][2 * u + side];
                s.y2[side] = v[3][2 * u + side];
            }
        }
    }
}

constexpr int kMaxSideBySide = 8;
using ShelfKernel = void (*)(BassShelf* const*, float* const*, int);
constexpr ShelfKernel kShelfKernels[kMaxSideBySide] = {
    shelvesSideBySide<1, true>, shelvesSideBySide<1, false>, shelvesSideBySide<2, true>, shelvesSideBySide<2, false>,
    shelvesSideBySide<3, true>, shelvesSideBySide<3, false>, shelvesSideBySide<4, true>, shelvesSideBySide<4, false>,
};
}  // namespace

void BassShelf::renderSideBySide(BassShelf* const* stages, float* const* buffers, int count, int n) {
    for (int first = 0; first < count;) {
        BassShelf* group[kMaxSideBySide];
        float* buffer[kMaxSideBySide];
        int size = 0;
        for (; first < count && size < kMaxSideBySide; ++first) {
            if (stages[first]->enabled == 0) continue;
            group[size] = stages[first];
            buffer[size++] = buffers[first];
        }
        // One stage alone runs its two sides as well in one scalar loop.
        if (size == 1) group[0]->render(buffer[0], n);
        else if (size > 1) kShelfKernels[size - 1](group, buffer, n);
    }
}
