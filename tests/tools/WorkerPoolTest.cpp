#include "tools/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
