// Listens to sustained vowels: a bright sawtooth at 110 Hz stands in for
// channel 15's voice, the reader holds each vowel, and an LPC analysis of the
// output finds its first two formants, which must sit near the frame table's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "synth/speech/SpeechSynth.h"
#include "tests/support/FormantAnalysis.h"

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
        const MeasuredFormants got = lpcFormants(decimateBy4(steady), kRate / 4.0, kOrder);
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
