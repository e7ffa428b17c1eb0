// How a front end lets the engine run the pieces of a run of control frames
// (sets of channels with their voices, frame by frame, and each frame's mix)
// on several threads. The engine knows nothing of threads: it hands run a plan of
// pieces, and the front end calls piece(work, k) for every k from 0 to
// count - 1, on whatever threads it has, returning when all have finished.
// A piece starts only once the pieces it waits for have finished. Each piece
// names the thread it runs best on (the one that ran its state the run
// before, still in that processor's cache); a thread takes its own pieces
// first, in index order, and others' only when it has none free and their
// thread is behind.
// Each piece sets the engine's floating-point environment for itself.
// Whatever the split, the engine sums voices and strips in its fixed order,
// so the output is the same to the bit.
#pragma once

constexpr int kMaxWorkPieces = 256;

struct WorkPlan {
    using Piece = void (*)(void* work, int k);
    int count = 0;  // at most kMaxWorkPieces
    // waits[k]: how many pieces name k among those they are followed by.
    const int* waits = nullptr;
    // The pieces that wait for piece k: followers[firstFollower[k]] up to,
    // not including, followers[firstFollower[k + 1]].
    const int* firstFollower = nullptr;
    const int* followers = nullptr;
    // lanes[k]: the thread, 0 to width - 1, that piece k runs best on; 0 is
    // the one that called run.
    const int* lanes = nullptr;
    Piece piece = nullptr;
    void* work = nullptr;
};

struct WorkSplit {
    // Null: the engine runs the pieces itself, in order.
    void (*run)(void* context, const WorkPlan& plan) = nullptr;
    void* context = nullptr;
    // How many threads are behind run.
    int width = 1;
};
