// Scoped floating-point setting for the engine's entry points: round to
// nearest, every exception masked, the caller's environment (flags included)
// restored on exit. Single precision needs no switch on SSE targets, where
// float arithmetic is always carried out in single precision.
#pragma once

#include <cfenv>

class FpEnvironmentGuard {
public:
    FpEnvironmentGuard() {
        std::feholdexcept(&saved_);
        std::fesetround(FE_TONEAREST);
    }
    ~FpEnvironmentGuard() { std::fesetenv(&saved_); }
    FpEnvironmentGuard(const FpEnvironmentGuard&) = delete;
    FpEnvironmentGuard& operator=(const FpEnvironmentGuard&) = delete;

private:
    std::fenv_t saved_;
};
