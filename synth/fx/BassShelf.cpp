#include "synth/fx/BassShelf.h"

#include <cmath>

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
