#include "audio/WakeEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

constexpr int kHourMs = 3600 * 1000;

}  // namespace

// A signal waits for its wait; two signals before it release only that one
// wait, and a thread waiting is released by a signal from another thread.
TEST(WakeEvent, OneSignalReleasesOneWait) {
    WakeEvent event;
    event.signal();
    event.signal();
    event.wait(kHourMs);

    std::atomic<bool> released{false};
    std::thread waiter([&] {
        event.wait(kHourMs);
        released = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(released.load());
    event.signal();
    waiter.join();
    EXPECT_TRUE(released.load());
}

TEST(WakeEvent, WaitEndsAfterItsTime) {
    WakeEvent event;
    const auto start = std::chrono::steady_clock::now();
    event.wait(30);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
}
