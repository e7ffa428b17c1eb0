// Seeds for the noise and sample-and-hold generators. By default each seed is
// read from a free-running counter, so the noise differs from run to run; a
// fixed seed instead derives one distinct seed per request from a counter that
// restarts at every engine init, so that a render is reproducible bit for bit.
#pragma once

#include <cstdint>

struct SeedSource {
    bool fixed = false;
    uint32_t base = 0;
    uint32_t drawn = 0;

    void setFixed(uint32_t seed) { fixed = true; base = seed; drawn = 0; }
    void setFreeRunning() { fixed = false; }
    void restart() { drawn = 0; }
    uint32_t next();
};
