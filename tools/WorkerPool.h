// Worker threads for the engine's frame pieces (synth/WorkSplit.h): the
// calling thread and threads - 1 workers each take every threads-th piece.
// Between calls the workers spin a little, then sleep until the next call.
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

    // For the engine; valid while the pool lives.
    WorkSplit split();

private:
    static void run(void* pool, int count, WorkSplit::Piece piece, void* work);
    void workerLoop(int index);
    void runPieces(int first) const;

    int threads_;
    std::vector<std::thread> workers_;
    // Bumped by each call (and at the end); the call's pieces are read after it.
    std::atomic<uint32_t> generation_{0};
    std::atomic<int> finished_{0};
    bool stopping_ = false;
    int count_ = 0;
    WorkSplit::Piece piece_ = nullptr;
    void* work_ = nullptr;
};

// The processors this process may run on.
int availableCores();
