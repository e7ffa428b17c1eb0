/*
 * Finds the two lowest formants of a voice in two steps that share no state. decimateBy4 limits
 * the band and thins the signal, so that a short predictor spends its poles on the formant range.
 * lpcFormants fits an all-pole model and reads frequencies from its roots; it needs the rate of
 * the samples it is given, so the decimated one after decimation.
 */
#include "tests/support/FormantAnalysis.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace {
constexpr double kPi = 3.14159265358979323846;
}  // namespace

// Low-pass (windowed sinc) and keep every fourth sample: 11025 Hz, enough
// for the first three formants and a short LPC.
std::vector<double> decimateBy4(const std::vector<double>& x) {
    // Odd, so that the middle tap falls on a sample (m is 0 at i = 48), where the sinc's limit
    // replaces 0/0.
    constexpr int kTaps = 97;
    constexpr double kCutoff = 0.105;  // of the input rate: about 4600 Hz
    std::vector<double> h(kTaps);
    for (int i = 0; i < kTaps; ++i) {
        const double m = i - (kTaps - 1) / 2.0;
        const double sinc = m == 0 ? 2 * kCutoff : std::sin(2 * kPi * kCutoff * m) / (kPi * m);
        h[i] = sinc * (0.54 - 0.46 * std::cos(2 * kPi * i / (kTaps - 1)));
    }
    std::vector<double> y;
    // Starting here keeps x[n - i] inside the input; 97 samples or fewer give an empty result, 101
    // give one value.
    for (size_t n = kTaps; n < x.size(); n += 4) {
        double acc = 0;
        for (int i = 0; i < kTaps; ++i) acc += h[i] * x[n - i];
        y.push_back(acc);
    }
    return y;
}

// Autocorrelation LPC, Levinson-Durbin, and the polynomial's roots by
// Durand-Kerner: each pole pair with a bandwidth under 400 Hz is a formant.
MeasuredFormants lpcFormants(const std::vector<double>& x, double rate, int order) {
    const size_t n = x.size();
    std::vector<double> w(n);
    for (size_t i = 0; i < n; ++i) {
        const double pre = x[i] - (i ? 0.9 * x[i - 1] : 0.0);
        w[i] = pre * (0.54 - 0.46 * std::cos(2 * kPi * double(i) / double(n - 1)));
    }
    std::vector<double> r(order + 1, 0.0);
    for (int k = 0; k <= order; ++k)
        for (size_t i = size_t(k); i < n; ++i) r[k] += w[i] * w[i - k];
    std::vector<double> a(order + 1, 0.0), tmp(order + 1);
    a[0] = 1.0;
    double err = r[0];
    for (int i = 1; i <= order; ++i) {
        double acc = r[i];
        for (int j = 1; j < i; ++j) acc += a[j] * r[i - j];
        const double k = -acc / err;
        // The update reads a[i - j] as it was in the previous order, which the loop overwrites.
        tmp = a;
        for (int j = 1; j < i; ++j) a[j] = tmp[j] + k * tmp[i - j];
        a[i] = k;
        err *= 1 - k * k;
    }
    using C = std::complex<double>;
    std::vector<C> roots(order);
    // Powers of one complex number give distinct starting points, so the differences in q do not
    // start at zero.
    for (int i = 0; i < order; ++i) roots[i] = std::pow(C(0.4, 0.9), i);
    for (int iter = 0; iter < 500; ++iter) {
        for (int i = 0; i < order; ++i) {
            C p = 1.0;
            for (int j = 1; j <= order; ++j) p = p * roots[i] + a[j];
            C q = 1.0;
            for (int j = 0; j < order; ++j)
                if (j != i) q *= roots[i] - roots[j];
            roots[i] -= p / q;
        }
    }
    std::vector<double> freqs;
    for (const C& z : roots) {
        // Complex roots come in conjugate pairs; the upper one stands for both, and real roots are
        // no resonance.
        if (z.imag() <= 0) continue;
        const double f = std::arg(z) * rate / (2 * kPi);
        // At 11025 Hz a radius of 0.9 gives about 370 Hz and passes; 0.89 gives about 409 Hz and
        // does not.
        const double bw = -std::log(std::abs(z)) * rate / kPi;
        if (f > 120 && bw < 400) freqs.push_back(f);
    }
    std::sort(freqs.begin(), freqs.end());
    MeasuredFormants out;
    if (freqs.size() > 0) out.f1 = freqs[0];
    if (freqs.size() > 1) out.f2 = freqs[1];
    return out;
}

