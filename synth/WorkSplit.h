// How a front end lets the engine run the independent pieces of a control
// frame's work (voices, channel strips) on several threads. The engine knows
// nothing of threads: it hands run a count of pieces and a function, and the
// front end calls piece(work, k) for every k from 0 to count - 1, on whatever
// threads it has and in any order, returning when all have finished. Each
// piece sets the engine's floating-point environment for itself. Whatever the
// split, the engine sums voices and strips in its fixed order, so the output
// is the same to the bit.
#pragma once

struct WorkSplit {
    using Piece = void (*)(void* work, int k);
    // Null: the engine runs the pieces itself, in order.
    void (*run)(void* context, int count, Piece piece, void* work) = nullptr;
    void* context = nullptr;
    // How many pieces are worth making: the threads behind run.
    int width = 1;
};
