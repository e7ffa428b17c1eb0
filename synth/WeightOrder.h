// How the engine's plans share out work: units in order of their weights,
// and the least loaded of several threads or groups. Plain loops that
// allocate nothing on the audio thread.
#pragma once

// order[0] to order[count - 1]: the indices 0 to count - 1 by weight[i],
// the heaviest first; an insertion sort, so equal weights keep their order.
inline void orderByWeight(const int* weight, int count, int* order) {
    for (int i = 0; i < count; ++i) {
        int at = i;
        for (; at > 0 && weight[order[at - 1]] < weight[i]; --at) order[at] = order[at - 1];
        order[at] = i;
    }
}

// Of load[0] to load[count - 1], the least; preferred (below count) where
// it has as little as any, otherwise the first that has least.
inline int leastLoaded(const int* load, int count, int preferred = 0) {
    int least = preferred;
    for (int i = 0; i < count; ++i)
        if (load[i] < load[least]) least = i;
    return least;
}
