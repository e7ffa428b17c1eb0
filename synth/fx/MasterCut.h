// Master low cut (always on) and switchable high cut: one-pole filters on
// the stereo mix, in place.
#pragma once

#include <xmmintrin.h>

#include "synth/RateConstants.h"

struct MasterCut {
    float lowCoef = 0.0f;
    float lowState[2] = {0.0f, 0.0f};   // left, right
    float highCoef = 0.0f;              // exactly 1 bypasses the high cut
    float highState[2] = {0.0f, 0.0f};

    // Global parameters 11 (low cut) and 12 (high cut); independent of the rate.
    void setParams(float lowCut, float highCut, const RateConstants& rc);
    void render(float* masterMix, int n);
    // Forgets the signal; the coefficients stay.
    void clear();

    // The cuts with their states in registers, left and right in the low two
    // lanes, for a loop that hands them its frames as it finishes them (the
    // one-pole chains from frame to frame then run beside that loop's work).
    // Each lane does what render does to its side; store puts the states
    // back. Always inlined: the AVX2 build of the delay's kernels uses
    // it too, and must emit no copy the baseline could link to.
    class Lanes {
    public:
        [[gnu::always_inline]] explicit Lanes(MasterCut& cut)
            : cut_(cut), low_(_mm_set1_ps(cut.lowCoef)), high_(_mm_set1_ps(cut.highCoef)),
              lowState_(pair(cut.lowState)), highState_(pair(cut.highState)), highOn_(cut.highCoef != 1.0f) {}
        Lanes(const Lanes&) = delete;
        Lanes& operator=(const Lanes&) = delete;

        // Four frames in two registers, two frames each, in place.
        [[gnu::always_inline]] void four(__m128& early, __m128& late) {
            const __m128 f0 = step(early), f1 = step(_mm_movehl_ps(early, early));
            const __m128 f2 = step(late), f3 = step(_mm_movehl_ps(late, late));
            early = _mm_movelh_ps(f0, f1);
            late = _mm_movelh_ps(f2, f3);
        }
        [[gnu::always_inline]] void store() {
            storePair(cut_.lowState, lowState_);
            storePair(cut_.highState, highState_);
        }
        // n frames of the mix in place.
        [[gnu::always_inline]] void frames(float* mix, int n) {
            for (int i = 0; i < n; ++i) storePair(mix + 2 * i, step(pair(mix + 2 * i)));
        }

    private:
        [[gnu::always_inline]] static __m128 pair(const float* x) { return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(x)); }
        [[gnu::always_inline]] static void storePair(float* x, __m128 v) { _mm_storel_pi(reinterpret_cast<__m64*>(x), v); }
        // The low-cut output uses the state from before its update.
        [[gnu::always_inline]] __m128 step(__m128 x) {
            const __m128 d = _mm_sub_ps(x, lowState_);
            lowState_ = _mm_add_ps(lowState_, _mm_mul_ps(d, low_));
            if (!highOn_) return d;
            highState_ = _mm_add_ps(highState_, _mm_mul_ps(_mm_sub_ps(d, highState_), high_));
            return highState_;
        }

        MasterCut& cut_;
        const __m128 low_, high_;
        __m128 lowState_, highState_;
        const bool highOn_;
    };
};
