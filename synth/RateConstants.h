// Sample-rate constants the engine derives once at init and hands to its units.
#pragma once

#include <cstdint>

// The rate every song is made for, and the engine's own unless told otherwise.
constexpr int32_t kSongRate = 44100;

struct RateConstants {
    int32_t sampleRate = kSongRate;
    float phaseStep60 = 12740060.0f;  // oscillator phase step of note 60
    float rateRatio = 1.0f;           // 44100 / rate
    float sin150 = 0.021369751f;      // rotation of the 150 Hz shelf
    float cos150 = 0.99977165f;
    int32_t frameLength = 128;        // samples per control frame
};

RateConstants makeRateConstants(int32_t sampleRate);
