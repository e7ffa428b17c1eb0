// What the fuzzing harnesses share: a reader that turns the fuzzer's bytes
// into choices, and the checks whose failure is a fault to report. The same
// code runs under libFuzzer (clang) and in the replay of the saved inputs
// (any compiler), so a saved input means the same song in both.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

// Choices from the bytes, front to back; once they run out every choice is 0
// (or the low end of its range).
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t remaining() const { return size_ - at_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    bool boolean() { return (byte() & 1) != 0; }

    // A value lo to hi (hi - lo below 2^64 - 1), from as few bytes as the span needs.
    template <typename T>
    T inRange(T lo, T hi) {
        const uint64_t span = uint64_t(hi) - uint64_t(lo);
        uint64_t value = 0;
        for (uint64_t left = span; left > 0; left >>= 8) value = value << 8 | byte();
        return T(uint64_t(lo) + value % (span + 1));
    }
    template <typename T>
    T any() {
        uint64_t value = 0;
        for (size_t i = 0; i < sizeof(T); ++i) value = value << 8 | byte();
        return T(value);
    }
    std::string text(size_t maxLength) {
        std::string s(inRange<size_t>(0, maxLength), '\0');
        for (char& c : s) c = char(byte());
        return s;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// A fault the harness found: stop here, so that the fuzzer keeps the input
// and the replay fails on it.
[[noreturn]] inline void fuzzFault() { __builtin_trap(); }

// Every sample the engine hands out is a number: a unit that runs away is
// cleared before its infinity or NaN reaches the mix.
inline void requireFinite(const float* samples, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(samples[i])) fuzzFault();
}
