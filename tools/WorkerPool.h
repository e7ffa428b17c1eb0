// Worker threads for the engine's frame pieces (synth/WorkSplit.h): the
// calling thread and threads - 1 workers take the pieces of a run from one
// queue as they become free; a thread that frees a piece by finishing the
// last one it waits for goes on with it itself. Between runs the workers
// spin for a while, then sleep until the next run.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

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
    void workerLoop();
    uint32_t waitForRun(uint32_t seen);
    // Takes and runs pieces of the run numbered generation until it is over.
    void takePieces(uint32_t generation);
    bool take(uint32_t generation, int& k);
    // Frees the pieces that waited only for k; returns one of them for this
    // thread to run next (-1: none) and queues the others.
    int finish(int k);

    int threads_;
    std::vector<std::thread> workers_;
    // The run under way in one word, so that a worker late for one run cannot
    // take a piece of the next: its generation in bits 32 to 63, how many
    // pieces have been queued in bits 16 to 31 and how many taken in bits 0
    // to 15. The queue is the slots, in that order.
    std::atomic<uint64_t> queue_{0};
    std::atomic<int> slots_[kMaxWorkPieces];   // -1 until a queued piece is written
    std::atomic<int> waiting_[kMaxWorkPieces];  // per piece: those it still waits for
    std::atomic<int> count_{0};
    std::atomic<int> finished_{0};
    // The generation of the latest run, for the sleeping workers.
    std::atomic<uint32_t> generation_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<bool> stopping_{false};
    // Read only by a thread that holds a piece of the run: the caller changes
    // it only once every piece of the last run has finished.
    WorkPlan plan_;
};

// The processors this process may run on.
int availableCores();
