/*
 * Reduces an angle modulo 2 pi by a truncated quotient and one corrective turn.
 */
#include "synth/voice/Sine.h"

namespace sine {

float remainderTwoPi(float x) {
    constexpr float kExactLimit = 1073741824.0f;  // 2^30
    // Negated so that NaN also goes to fmod, never to the integer cast.
    if (!(std::fabs(x) < kExactLimit)) return std::fmod(x, kTwoPi);
    constexpr double c = kTwoPi;
    const double k = double(int64_t(double(x) / c));
    double r = double(x) - k * c;
    if (x > 0.0f) {
        if (r < 0.0) r += c;
        else if (r >= c) r -= c;
    } else {
        if (r > 0.0) r -= c;
        else if (r <= -c) r += c;
    }
    // Whole negative turns cancel to +0, where fmod gives -0.
    return r == 0.0 ? std::copysign(0.0f, x) : float(r);
}

}  // namespace sine
