// Worker threads for the engine's frame pieces (synth/WorkSplit.h): the
// calling thread and threads - 1 workers each take the free pieces meant for
// them, then those of a thread that is behind, until the run is over.
// Between runs the workers spin for a while, then sleep until the next run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "synth/CacheLine.h"
#include "synth/WorkSplit.h"

class WorkerPool {
public:
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // For the engine; valid while the pool lives. One thread at a time runs.
    WorkSplit split();

private:
    static void run(void* pool, const WorkPlan& plan);
    void workerLoop(int lane);
    uint32_t waitForRun(uint32_t seen);
    // Takes and runs pieces of the run numbered generation until it is over.
    void takePieces(uint32_t generation, int lane);
    // A free piece, this lane's first, looking from piece from on (moved on
    // past the pieces found taken); -1 when none is free now, -2 when the run
    // is over (or another has begun). Late: the caller has waited long.
    int take(uint32_t generation, int lane, int& from, bool late);

    int threads_;
    std::vector<std::thread> workers_;
    // Per piece of the run under way, in one word, so that a thread late for
    // one run cannot take a piece of the next: the run's generation in bits
    // 32 to 63, the piece's lane in bits 24 to 31 and in bits 0 to 23 how
    // many pieces it still waits for (0: free), or kTaken.
    // Each word, and each thread's count, on a cache line of its own: a
    // thread that takes or finishes a piece then takes no other line from
    // the processors that look at theirs.
    struct alignas(kCacheLine) PieceState {
        std::atomic<uint64_t> word{0};
    };
    struct alignas(kCacheLine) LaneCount {
        std::atomic<int> finished{0};  // pieces of the run under way
        std::atomic<bool> busy{false};  // running a piece
    };
    PieceState states_[kMaxWorkPieces];
    std::unique_ptr<LaneCount[]> lanes_;
    int finished() const;
    std::atomic<uint32_t> generation_{0};  // of the latest run
    std::atomic<int> count_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<bool> stopping_{false};
    // Read only by a thread that holds a piece of the run: the caller changes
    // it only once every piece of the last run has finished.
    WorkPlan plan_;
};

// The processors this process may run on.
int availableCores();
// Of those, the ones that the machine's load leaves idle, at least 1: its
// one-minute load average counts the threads that ran or waited to run.
int idleCores();
