// Scoped floating-point setting for the engine's entry points: round to
// nearest, every exception masked, flush-to-zero and denormals-are-zero off,
// the caller's environment (flags included) restored on exit. Single
// precision needs no switch on SSE targets, where float arithmetic is always
// carried out in single precision. Renders are compared bit for bit, so a
// host that flushes denormals (some audio libraries do) must not change them.
#pragma once

#include <cfenv>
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
