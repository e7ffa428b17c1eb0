#include "tools/WorkerPool.h"

#include <sched.h>

namespace {

// Rounds of checking before a waiting thread sleeps: a frame's pieces follow
// each other within microseconds while a render runs, but a busy machine
// needs the processor back soon.
constexpr int kSpins = 2000;

template <class T, class Ready>
void waitUntil(const std::atomic<T>& value, Ready ready) {
    for (int i = 0; i < kSpins; ++i) {
        if (ready(value.load(std::memory_order_acquire))) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    for (T seen = value.load(std::memory_order_acquire); !ready(seen); seen = value.load(std::memory_order_acquire))
        value.wait(seen, std::memory_order_acquire);
}

}  // namespace

int availableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? int(n) : 1;
}

WorkerPool::WorkerPool(int threads) : threads_(threads < 1 ? 1 : threads) {
    for (int i = 1; i < threads_; ++i) workers_.emplace_back(&WorkerPool::workerLoop, this, i);
}

WorkerPool::~WorkerPool() {
    stopping_ = true;
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    for (std::thread& t : workers_) t.join();
}

WorkSplit WorkerPool::split() { return {&WorkerPool::run, this, threads_}; }

void WorkerPool::runPieces(int first) const {
    for (int k = first; k < count_; k += threads_) piece_(work_, k);
}

void WorkerPool::run(void* pool, int count, WorkSplit::Piece piece, void* work) {
    auto& p = *static_cast<WorkerPool*>(pool);
    p.count_ = count;
    p.piece_ = piece;
    p.work_ = work;
    p.finished_.store(0, std::memory_order_relaxed);
    p.generation_.fetch_add(1, std::memory_order_release);
    p.generation_.notify_all();
    p.runPieces(0);
    const int workers = int(p.workers_.size());
    waitUntil(p.finished_, [workers](int f) { return f == workers; });
}

void WorkerPool::workerLoop(int index) {
    uint32_t seen = 0;
    for (;;) {
        waitUntil(generation_, [seen](uint32_t g) { return g != seen; });
        seen = generation_.load(std::memory_order_acquire);
        if (stopping_) return;
        runPieces(index);
        finished_.fetch_add(1, std::memory_order_release);
        finished_.notify_one();
    }
}
