#include "tools/WorkerPool.h"

#include <sched.h>

#include <chrono>

namespace {

// How long a worker spins before it sleeps: a render's runs follow each
// other within microseconds, but between two calls of the engine the tool
// writes its file, and a busy machine needs the processor back soon.
constexpr auto kSpinTime = std::chrono::microseconds(200);
// Rounds of waiting for the pieces in flight before a thread lets others run:
// a piece takes some microseconds, unless its thread has lost its processor.
constexpr int kPatientRounds = 4096;
constexpr int kGenerationShift = 32;
constexpr int kQueuedShift = 16;
constexpr uint64_t kCountMask = 0xFFFF;
constexpr uint64_t kOneQueued = uint64_t(1) << kQueuedShift;

void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

template <class Ready>
void waitBriefly(Ready ready) {
    for (int round = 0; !ready(); ++round) {
        if (round < kPatientRounds) cpuPause();
        else std::this_thread::yield();
    }
}

uint32_t generationOf(uint64_t word) { return uint32_t(word >> kGenerationShift); }

}  // namespace

int availableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? int(n) : 1;
}

WorkerPool::WorkerPool(int threads) : threads_(threads < 1 ? 1 : threads) {
    for (int i = 1; i < threads_; ++i) workers_.emplace_back(&WorkerPool::workerLoop, this);
}

WorkerPool::~WorkerPool() {
    stopping_.store(true, std::memory_order_seq_cst);
    generation_.fetch_add(1, std::memory_order_seq_cst);
    generation_.notify_all();
    for (std::thread& t : workers_) t.join();
}

WorkSplit WorkerPool::split() { return {&WorkerPool::run, this, threads_}; }

bool WorkerPool::take(uint32_t generation, int& k) {
    uint64_t word = queue_.load(std::memory_order_acquire);
    for (int round = 0;; ++round) {
        if (generationOf(word) != generation) return false;
        const uint64_t taken = word & kCountMask;
        if (taken < (word >> kQueuedShift & kCountMask)) {
            if (!queue_.compare_exchange_weak(word, word + 1, std::memory_order_acquire, std::memory_order_acquire))
                continue;
            // Queued, but perhaps not written yet.
            waitBriefly([&] { return (k = slots_[taken].load(std::memory_order_acquire)) >= 0; });
            return true;
        }
        // Nothing free: the run is over, or pieces in flight will free more.
        if (finished_.load(std::memory_order_acquire) == count_.load(std::memory_order_relaxed)) return false;
        if (round < kPatientRounds) cpuPause();
        else std::this_thread::yield();
        word = queue_.load(std::memory_order_acquire);
    }
}

int WorkerPool::finish(int k) {
    int next = -1;
    for (int i = plan_.firstFollower[k]; i < plan_.firstFollower[k + 1]; ++i) {
        const int after = plan_.followers[i];
        if (waiting_[after].fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
        if (next < 0) {
            next = after;
            continue;
        }
        const uint64_t word = queue_.fetch_add(kOneQueued, std::memory_order_relaxed);
        slots_[word >> kQueuedShift & kCountMask].store(after, std::memory_order_release);
    }
    finished_.fetch_add(1, std::memory_order_release);
    return next;
}

void WorkerPool::takePieces(uint32_t generation) {
    int k = 0;
    while (take(generation, k)) {
        for (; k >= 0; k = finish(k)) plan_.piece(plan_.work, k);
    }
}

void WorkerPool::run(void* pool, const WorkPlan& plan) {
    auto& p = *static_cast<WorkerPool*>(pool);
    if (plan.count <= 0) return;
    p.plan_ = plan;
    p.count_.store(plan.count, std::memory_order_relaxed);
    p.finished_.store(0, std::memory_order_relaxed);
    uint64_t queued = 0;
    for (int k = 0; k < plan.count; ++k) {
        p.waiting_[k].store(plan.waits[k], std::memory_order_relaxed);
        p.slots_[k].store(-1, std::memory_order_relaxed);
    }
    for (int k = 0; k < plan.count; ++k)
        if (plan.waits[k] == 0) p.slots_[queued++].store(k, std::memory_order_relaxed);
    const uint32_t generation = generationOf(p.queue_.load(std::memory_order_relaxed)) + 1;
    p.queue_.store(uint64_t(generation) << kGenerationShift | queued << kQueuedShift, std::memory_order_release);
    p.generation_.store(generation, std::memory_order_seq_cst);
    if (p.sleepers_.load(std::memory_order_seq_cst) > 0) p.generation_.notify_all();
    p.takePieces(generation);
    waitBriefly([&] { return p.finished_.load(std::memory_order_acquire) == plan.count; });
}

uint32_t WorkerPool::waitForRun(uint32_t seen) {
    const auto spinUntil = std::chrono::steady_clock::now() + kSpinTime;
    for (int round = 0;; ++round) {
        const uint32_t generation = generationOf(queue_.load(std::memory_order_acquire));
        if (generation != seen || stopping_.load(std::memory_order_relaxed)) return generation;
        cpuPause();
        // The clock is asked now and then only: it costs more than a round.
        if (round % 64 == 63 && std::chrono::steady_clock::now() > spinUntil) break;
    }
    for (;;) {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        const uint32_t generation = generation_.load(std::memory_order_seq_cst);
        if (generation == seen && !stopping_.load(std::memory_order_seq_cst))
            generation_.wait(generation, std::memory_order_seq_cst);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        const uint32_t now = generationOf(queue_.load(std::memory_order_acquire));
        if (now != seen || stopping_.load(std::memory_order_relaxed)) return now;
    }
}

void WorkerPool::workerLoop() {
    uint32_t seen = 0;
    for (;;) {
        seen = waitForRun(seen);
        if (stopping_.load(std::memory_order_relaxed)) return;
        takePieces(seen);
    }
}
