// Seeds for the noise and sample-and-hold generators. By default the seeds
// come from a free-running counter read at engine init, so the noise differs
// from run to run; a fixed seed instead stands in for that reading, so that a
// render is reproducible bit for bit. Either way every unit of the engine gets
// its own seed, derived from the count of seeds drawn since init.
#pragma once

#include <cstdint>

struct SeedSource {
    bool fixed = false;
    uint32_t base = 0;
    uint32_t runBase = 0;  // the counter's value at the last restart, when free-running
    uint32_t drawn = 0;

    void setFixed(uint32_t seed) { fixed = true; base = seed; drawn = 0; }
    void setFreeRunning() { fixed = false; }
    void restart() { drawn = 0; }
    uint32_t next();
};
