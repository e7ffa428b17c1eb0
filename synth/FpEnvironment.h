// Scoped floating-point setting for the engine's entry points: round to
// nearest, every exception masked, flush-to-zero and denormals-are-zero off,
// the caller's environment (flags included) restored on exit. Single
// precision needs no switch on SSE targets, where float arithmetic is always
// carried out in single precision. Renders are compared bit for bit, so a
// host that flushes denormals (some audio libraries do) must not change them.
#pragma once

#include <cfenv>
#include <cstdint>
#include <optional>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

class FpEnvironmentGuard {
public:
    FpEnvironmentGuard() {
        std::feholdexcept(&saved_);
        std::fesetround(FE_TONEAREST);
#if defined(__SSE__)
        constexpr unsigned kFlushToZero = 0x8000;
        constexpr unsigned kDenormalsAreZero = 0x0040;
        _mm_setcsr(_mm_getcsr() & ~(kFlushToZero | kDenormalsAreZero));
#endif
    }
    ~FpEnvironmentGuard() { std::fesetenv(&saved_); }
    FpEnvironmentGuard(const FpEnvironmentGuard&) = delete;
    FpEnvironmentGuard& operator=(const FpEnvironmentGuard&) = delete;

private:
    std::fenv_t saved_;
};

// True when the engine's setting is in force: what FpEnvironmentGuard sets,
// the exception flags aside.
inline bool engineFpEnvironmentInForce() {
#if defined(__x86_64__)
    constexpr unsigned kMasks = 0x1F80, kRounding = 0x6000, kFlushToZero = 0x8000, kDenormalsAreZero = 0x0040;
    if ((_mm_getcsr() & (kMasks | kRounding | kFlushToZero | kDenormalsAreZero)) != kMasks) return false;
    // The x87 unit: its six masks set, rounding to nearest.
    constexpr uint16_t kX87Masks = 0x003F, kX87Rounding = 0x0C00;
    uint16_t control = 0;
    __asm__ volatile("fnstcw %0" : "=m"(control));
    return (control & (kX87Masks | kX87Rounding)) == kX87Masks;
#else
    return false;
#endif
}

// For the pieces of a frame, which run inside the render's guard or on a
// front end's own threads, whose flags nobody reads: sets (and restores) the
// environment only where it is not in force already, as looking costs far
// less than setting. Flags raised inside stay raised.
class FpPieceGuard {
public:
    FpPieceGuard() {
        if (!engineFpEnvironmentInForce()) guard_.emplace();
    }
    FpPieceGuard(const FpPieceGuard&) = delete;
    FpPieceGuard& operator=(const FpPieceGuard&) = delete;

private:
    std::optional<FpEnvironmentGuard> guard_;
};
