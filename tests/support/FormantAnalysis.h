// Formant measurement for the speech tests: decimation to 11025 Hz and an
// LPC analysis whose pole pairs give the formants.
#pragma once

#include <vector>

struct MeasuredFormants {
    double f1 = 0.0;
    double f2 = 0.0;
};

// Low-pass below 4.6 kHz and keep every fourth sample (44100 to 11025 Hz).
std::vector<double> decimateBy4(const std::vector<double>& x);

// The two lowest formants of x (sampled at `rate`) from an LPC of `order`:
// pole pairs above 120 Hz with a bandwidth under 400 Hz.
MeasuredFormants lpcFormants(const std::vector<double>& x, double rate, int order);
