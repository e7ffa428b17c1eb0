#include "tools/WorkerPool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// A plan in the shape of a frame's: free pieces, pieces that wait for several
// of them, and one that waits for those. Every piece checks that what it
// waits for has finished, and counts itself.
struct Layered {
    static constexpr int kFree = 12, kMiddle = 6, kCount = kFree + kMiddle + 1;
    std::vector<int> waits = std::vector<int>(kCount, 0), firstFollower, followers, lanes;
    std::atomic<int> ran[kCount] = {};
    std::atomic<int> ends[kCount] = {};  // runs each piece has finished
    std::atomic<bool> early{false};
    int run = 0;

    Layered() {
        for (int k = 0; k < kCount; ++k) {
            firstFollower.push_back(int(followers.size()));
            lanes.push_back(k % 3);
            if (k < kFree) {
                followers.push_back(kFree + k % kMiddle);
                followers.push_back(kFree + (k + 1) % kMiddle);
            } else if (k < kCount - 1) {
                followers.push_back(kCount - 1);
            }
        }
        firstFollower.push_back(int(followers.size()));
        for (int after : followers) ++waits[size_t(after)];
    }
    WorkPlan plan() {
        return {kCount, waits.data(), firstFollower.data(), followers.data(), lanes.data(), &Layered::piece, this};
    }
    static void piece(void* work, int k) {
        auto& self = *static_cast<Layered*>(work);
        for (int before = 0; before < kCount; ++before)
            for (int i = self.firstFollower[size_t(before)]; i < self.firstFollower[size_t(before) + 1]; ++i)
                if (self.followers[size_t(i)] == k && self.ends[before].load() != self.run + 1) self.early = true;
        ++self.ran[k];
        self.ends[k].store(self.run + 1);
    }
};

TEST(WorkerPool, RunsEveryPieceOnceAfterThoseItWaitsFor) {
    for (int threads : {1, 2, 4, 7}) {
        SCOPED_TRACE(threads);
        Layered work;
        WorkerPool pool(threads);
        const WorkSplit split = pool.split();
        EXPECT_EQ(split.width, threads);
        constexpr int kRuns = 300;
        for (; work.run < kRuns; ++work.run) {
            // Now and then long enough apart for the workers to fall asleep.
            if (work.run % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            split.run(split.context, work.plan());
        }
        EXPECT_FALSE(work.early);
        for (const std::atomic<int>& n : work.ran) EXPECT_EQ(n.load(), kRuns);
    }
}

// Ctrl-C during a render must reach the main thread, which removes the
// unfinished file: a worker that took it would end the tool without doing so.
TEST(WorkerPool, WorkersNeverTakeTheEndingSignals) {
    struct Probe {
        std::thread::id caller = std::this_thread::get_id();
        std::atomic<int> onWorkers{0}, takingSignals{0};
        static void piece(void* work, int) {
            auto& self = *static_cast<Probe*>(work);
            if (std::this_thread::get_id() == self.caller) {
                // Leave the other pieces to the workers.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (self.onWorkers.load() == 0 && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                return;
            }
            sigset_t mask;
            pthread_sigmask(SIG_SETMASK, nullptr, &mask);
            for (int signal : {SIGINT, SIGTERM, SIGHUP})
                if (!sigismember(&mask, signal)) ++self.takingSignals;
            ++self.onWorkers;
        }
    } probe;
    constexpr int kCount = 8;
    const std::vector<int> waits(kCount, 0), firstFollower(kCount + 1, 0), lanes{0, 1, 2, 3, 0, 1, 2, 3};
    WorkerPool pool(4);
    const WorkSplit split = pool.split();
    split.run(split.context, {kCount, waits.data(), firstFollower.data(), nullptr, lanes.data(), &Probe::piece, &probe});
    EXPECT_GT(probe.onWorkers.load(), 0);
    EXPECT_EQ(probe.takingSignals.load(), 0);
}

}  // namespace
