#include "tools/WorkerPool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "tools/EndingSignals.h"

namespace {

// How long a worker spins before it sleeps: a render's runs follow each
// other within microseconds, but between two calls of the engine the tool
// renders events and hands out its pass, and a busy machine needs the
// processor back soon.
constexpr auto kSpinTime = std::chrono::microseconds(200);
// Rounds of waiting for the pieces in flight before a thread lets others run:
// a piece takes some microseconds, unless its thread has lost its processor.
constexpr int kPatientRounds = 4096;
// Rounds of waiting after which a thread takes another's free piece even
// though that thread is not busy (it may have lost its processor, or still
// be waking up): a few microseconds, more than a thread that looks for work
// takes to find its own.
constexpr int kLateRounds = 64;
constexpr int kGenerationShift = 32;
constexpr int kLaneShift = 24;
constexpr uint64_t kLaneMask = 0xFF;
constexpr uint64_t kWaitMask = 0xFFFFFF;
constexpr uint64_t kTaken = kWaitMask;
constexpr int kNoneFree = -1;
constexpr int kRunOver = -2;

void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void waitRound(int round) {
    if (round < kPatientRounds) cpuPause();
    else std::this_thread::yield();
}

uint32_t generationOf(uint64_t word) { return uint32_t(word >> kGenerationShift); }

}  // namespace

int availableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? int(n) : 1;
}

int idleCores() {
    const int cores = availableCores();
    double load = 0.0;
    if (getloadavg(&load, 1) != 1) return cores;
    return std::clamp(cores - int(std::lround(load)), 1, cores);
}

WorkerPool::WorkerPool(int threads)
    : threads_(threads < 1 ? 1 : threads), lanes_(std::make_unique<LaneCount[]>(size_t(threads_))) {
    const HeldEndingSignals mainThreadOnly;
    for (int lane = 1; lane < threads_; ++lane) workers_.emplace_back(&WorkerPool::workerLoop, this, lane);
}

WorkerPool::~WorkerPool() {
    stopping_.store(true, std::memory_order_seq_cst);
    generation_.fetch_add(1, std::memory_order_seq_cst);
    generation_.notify_all();
    for (std::thread& t : workers_) t.join();
}

WorkSplit WorkerPool::split() { return {&WorkerPool::run, this, threads_}; }

int WorkerPool::finished() const {
    int sum = 0;
    for (int lane = 0; lane < threads_; ++lane) sum += lanes_[lane].finished.load(std::memory_order_acquire);
    return sum;
}

int WorkerPool::take(uint32_t generation, int lane, int& from, bool late) {
    // Once every piece of its run is taken, a late thread finds its run over
    // here and not in the pieces' words.
    if (generation_.load(std::memory_order_acquire) != generation) return kRunOver;
    const int count = count_.load(std::memory_order_relaxed);
    // Two passes: this lane's pieces, then those of a lane that is behind:
    // busy with another piece, or (late) not taking its own. A piece on the
    // thread that ran its state the run before runs faster, and the frames'
    // mixes above all. Pieces before from are all taken, and a taken piece
    // stays taken for the rest of the run.
    for (int pass = 0; pass < 2; ++pass) {
        for (int k = from; k < count; ++k) {
            uint64_t word = states_[k].word.load(std::memory_order_acquire);
            if (generationOf(word) != generation) return kRunOver;
            if ((word & kWaitMask) == kTaken) {
                if (k == from) ++from;
                continue;
            }
            if ((word & kWaitMask) != 0) continue;
            const int owner = int(word >> kLaneShift & kLaneMask);
            if (pass == 0 && owner != lane) continue;
            if (pass == 1 && !late && !lanes_[owner].busy.load(std::memory_order_relaxed)) continue;
            if (states_[k].word.compare_exchange_strong(word, word | kTaken, std::memory_order_acquire)) return k;
        }
    }
    return finished() == count ? kRunOver : kNoneFree;
}

void WorkerPool::takePieces(uint32_t generation, int lane) {
    int from = 0;
    LaneCount& own = lanes_[lane];
    for (int round = 0;;) {
        const int k = take(generation, lane, from, round >= kLateRounds);
        if (k == kRunOver) return;
        if (k == kNoneFree) {
            waitRound(round++);
            continue;
        }
        round = 0;
        own.busy.store(true, std::memory_order_relaxed);
        plan_.piece(plan_.work, k);
        // Not busy before the followers come free: this thread takes its own.
        own.busy.store(false, std::memory_order_relaxed);
        for (int i = plan_.firstFollower[k]; i < plan_.firstFollower[k + 1]; ++i)
            states_[plan_.followers[i]].word.fetch_sub(1, std::memory_order_acq_rel);
        // Only this thread writes its count.
        own.finished.store(own.finished.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
}

void WorkerPool::run(void* pool, const WorkPlan& plan) {
    auto& p = *static_cast<WorkerPool*>(pool);
    if (plan.count <= 0) return;
    p.plan_ = plan;
    const uint32_t generation = p.generation_.load(std::memory_order_relaxed) + 1;
    for (int k = 0; k < plan.count; ++k) {
        const uint64_t lane = uint64_t(plan.lanes[k] % p.threads_);
        p.states_[k].word.store(uint64_t(generation) << kGenerationShift | lane << kLaneShift | uint64_t(plan.waits[k]),
                                std::memory_order_relaxed);
    }
    for (int lane = 0; lane < p.threads_; ++lane) p.lanes_[lane].finished.store(0, std::memory_order_relaxed);
    p.count_.store(plan.count, std::memory_order_relaxed);
    p.generation_.store(generation, std::memory_order_seq_cst);
    if (p.sleepers_.load(std::memory_order_seq_cst) > 0) p.generation_.notify_all();
    p.takePieces(generation, 0);
    for (int round = 0; p.finished() != plan.count; ++round) waitRound(round);
}

uint32_t WorkerPool::waitForRun(uint32_t seen) {
    const auto spinUntil = std::chrono::steady_clock::now() + kSpinTime;
    for (int round = 0;; ++round) {
        const uint32_t generation = generation_.load(std::memory_order_acquire);
        if (generation != seen || stopping_.load(std::memory_order_relaxed)) return generation;
        cpuPause();
        // The clock is asked now and then only: it costs more than a round.
        if (round % 64 == 63 && std::chrono::steady_clock::now() > spinUntil) break;
    }
    for (;;) {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        if (!stopping_.load(std::memory_order_seq_cst)) generation_.wait(seen, std::memory_order_seq_cst);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        const uint32_t generation = generation_.load(std::memory_order_acquire);
        if (generation != seen || stopping_.load(std::memory_order_relaxed)) return generation;
    }
}

void WorkerPool::workerLoop(int lane) {
    uint32_t seen = 0;
    for (;;) {
        seen = waitForRun(seen);
        if (stopping_.load(std::memory_order_relaxed)) return;
        takePieces(seen, lane);
    }
}
