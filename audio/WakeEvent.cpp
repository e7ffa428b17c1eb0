#include "audio/WakeEvent.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic itself");

void WakeEvent::signal() {
    if (word_.exchange(1) == 0) syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void WakeEvent::wait(int timeoutMs) {
    if (word_.exchange(0) == 1) return;
    const timespec timeout{timeoutMs / 1000, long(timeoutMs % 1000) * 1000000L};
    // Sleeps only while the word is still 0: a signal between the exchange
    // and the call makes it return at once.
    syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, 0u, &timeout, nullptr, 0);
    word_.store(0);
}
