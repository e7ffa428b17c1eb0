// Listens to sustained vowels: a bright sawtooth at 110 Hz stands in for
// channel 15's voice, the reader holds each vowel, and an LPC analysis of the
// output finds its first two formants, which must sit near the frame table's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "synth/speech/SpeechSynth.h"

namespace {

constexpr int kRate = 44100;
constexpr int kFrame = 128;
// Order 16 at 11025 Hz: enough poles for five formants and the source's tilt.
constexpr int kOrder = 16;



constexpr double kPi = 3.14159265358979323846;
constexpr double kPitch = 110.0;  // Hz, the sawtooth's

// Renders `frames` control frames of the held vowel from a sawtooth at f0.
std::vector<double> singVowel(const char* text, double f0, int frames) {
    auto speech = std::make_unique<SpeechSynth>();
    const char* table[kSpeechTextSlots] = {text};
    speech->setSampleRate(kRate);
    speech->setTexts(table);
    speech->init();
    speech->noteOn();
    std::vector<double> out;
    std::vector<float> buf(2 * kFrame);
    double phase = 0.0;
    for (int f = 0; f < frames; ++f) {
        speech->update();
        for (int j = 0; j < kFrame; ++j) {
            buf[2 * j] = buf[2 * j + 1] = float(0.5 * (2.0 * phase - 1.0));
            phase += f0 / kRate;
            if (phase >= 1.0) phase -= 1.0;
        }
        speech->render(buf.data(), kFrame);
        for (int j = 0; j < kFrame; ++j) out.push_back(buf[2 * j]);
    }
    return out;
}

// Low-pass (windowed sinc) and keep every fourth sample: 11025 Hz, enough
// for the first three formants and a short LPC.
std::vector<double> decimateBy4(const std::vector<double>& x) {
    constexpr int kTaps = 97;
    constexpr double kCutoff = 0.105;  // of the input rate: about 4600 Hz
    std::vector<double> h(kTaps);
    for (int i = 0; i < kTaps; ++i) {
        const double m = i - (kTaps - 1) / 2.0;
        const double sinc = m == 0 ? 2 * kCutoff : std::sin(2 * kPi * kCutoff * m) / (kPi * m);
        h[i] = sinc * (0.54 - 0.46 * std::cos(2 * kPi * i / (kTaps - 1)));
    }
    std::vector<double> y;
    for (size_t n = kTaps; n < x.size(); n += 4) {
        double acc = 0;
        for (int i = 0; i < kTaps; ++i) acc += h[i] * x[n - i];
        y.push_back(acc);
    }
    return y;
}

struct Formants {
    double f1 = 0, f2 = 0;
};

// Autocorrelation LPC, Levinson-Durbin, and the polynomial's roots by
// Durand-Kerner: each pole pair with a bandwidth under 400 Hz is a formant.
Formants lpcFormants(const std::vector<double>& x, double rate, int order) {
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
        tmp = a;
        for (int j = 1; j < i; ++j) a[j] = tmp[j] + k * tmp[i - j];
        a[i] = k;
        err *= 1 - k * k;
    }
    using C = std::complex<double>;
    std::vector<C> roots(order);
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
        if (z.imag() <= 0) continue;
        const double f = std::arg(z) * rate / (2 * kPi);
        const double bw = -std::log(std::abs(z)) * rate / kPi;
        if (f > 120 && bw < 400) freqs.push_back(f);
    }
    std::sort(freqs.begin(), freqs.end());
    Formants out;
    if (freqs.size() > 0) out.f1 = freqs[0];
    if (freqs.size() > 1) out.f2 = freqs[1];
    return out;
}

}  // namespace

TEST(SpeechVowelFormants, SustainedVowelsShowTheTableFormants) {
    struct Case {
        const char* text;
        int frame;
    };
    const Case cases[] = {{"iy_", 17}, {"ih_", 25}, {"eh_", 16}, {"ae_", 1}, {"aa_", 4}, {"ao_", 5},
                          {"ah_", 60}, {"uh_", 42}, {"uw_", 61}, {"er_", 19}, {"ax_", 0}};
    FormantFrame frames[kFrameCount];
    buildFormantFrames(frames);
    for (const Case& c : cases) {
        // 0.6 s: the reader reaches the hold within 0.15 s; analyse the rest.
        const std::vector<double> sound = singVowel(c.text, kPitch, 200);
        const std::vector<double> steady(sound.end() - 4 * 4096, sound.end());
        const Formants got = lpcFormants(decimateBy4(steady), kRate / 4.0, kOrder);
        const double f1 = frames[c.frame].values[kColF1];
        const double f2 = frames[c.frame].values[kColF2];
        // Within 12% or one harmonic spacing, whichever is wider: the pitch
        // of the source pulls an LPC estimate towards its harmonics.
        // Formants closer than two harmonics ("aa": 790 and 880 Hz) merge into
        // one peak that lies between them.
        if (f2 - f1 < 2 * kPitch) {
            EXPECT_GT(got.f1, 0.88 * f1) << c.text;
            EXPECT_LT(got.f1, 1.12 * f2) << c.text;
        } else {
            EXPECT_NEAR(got.f1, f1, std::max(kPitch, 0.12 * f1)) << c.text << " F1";
            EXPECT_NEAR(got.f2, f2, std::max(kPitch, 0.12 * f2)) << c.text << " F2";
        }
    }
}
