#include "synth/fx/BassShelf.h"

#include <cmath>

#include "synth/Dsp.h"

void BassShelf::setParams(float p, const RateConstants& rc) {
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
    for (int side = 0; side < 2; ++side) {
        float px1 = x1[side], px2 = x2[side], py1 = y1[side], py2 = y2[side];
        for (int i = 0; i < n; ++i) {
            float& s = buffer[2 * i + side];
            const float x = s;
            const float y = b0 * x + b1 * px1 + b2 * px2 - a1 * py1 - a2 * py2;
            s = y;
            px2 = px1;
            px1 = x;
            py2 = py1;
            py1 = y;
        }
        x1[side] = px1; x2[side] = px2; y1[side] = py1; y2[side] = py2;
    }
}
