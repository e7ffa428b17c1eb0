// An auto-reset event with a timed wait: one signal releases one wait, or
// the next wait when nobody waits. On a Linux futex word, so that a wait that
// runs out is a single system call, with no mutex or condition around it.
//
// Threads: one waiter; signal from any thread.
#pragma once

#include <atomic>
#include <cstdint>

class WakeEvent {
public:
    void signal();
    // Returns when signalled, when timeoutMs has passed, or earlier if the
    // system interrupts the wait; the event is reset in every case.
    void wait(int timeoutMs);
    void reset() { word_.store(0); }

private:
    std::atomic<uint32_t> word_{0};  // 1: signalled
};
