// The signals that end the tool (Ctrl-C, kill, a closed terminal). Only the
// main thread takes them: its handlers know what is unfinished (a render's
// temporary file, a terminal to restore). Threads the tool starts for its own
// work are started while they are held back, so they inherit that mask.
#pragma once

#include <csignal>

inline constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Holds the ending signals back in the calling thread for its lifetime (a
// thread started meanwhile keeps them held back for good), then restores the
// thread's mask; signals that came meanwhile are taken then.
class HeldEndingSignals {
public:
    HeldEndingSignals();
    ~HeldEndingSignals();
    HeldEndingSignals(const HeldEndingSignals&) = delete;
    HeldEndingSignals& operator=(const HeldEndingSignals&) = delete;

private:
    sigset_t saved_{};
};
