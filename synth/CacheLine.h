// The size of the processor's cache line. The engine's bookkeeping that
// threads on different processors write in the same frame (a voice's tame
// flag, a channel's strip output, a set's frame states) starts on a line of
// its own and fills whole lines, so that one thread's writes never take away
// a line another is working in: a line that moves between processors costs
// some 100 ns, and 400 to 500 ns between the chiplets of a large processor.
#pragma once

#include <cstddef>

constexpr std::size_t kCacheLine = 64;

// n floats rounded up to whole cache lines.
constexpr int cacheLineFloats(int n) {
    constexpr int kPerLine = int(kCacheLine / sizeof(float));
    return (n + kPerLine - 1) / kPerLine * kPerLine;
}

// Asks for every line of [p, p + bytes) at once, so that the misses of a
// record read field by field, each behind the work on the one before,
// overlap instead.
inline void prefetchLines(const void* p, std::size_t bytes) {
    const char* from = static_cast<const char*>(p);
    for (std::size_t at = 0; at < bytes; at += kCacheLine) __builtin_prefetch(from + at);
    if (bytes > 0) __builtin_prefetch(from + bytes - 1);
}
