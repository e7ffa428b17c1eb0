// A sound back end whose play cursor the test moves by hand, with faults to
// order: lost cursor reads, lost or failed locks, a buffer that never comes back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/SoundBackend.h"

class ManualBackend : public SoundBackend {
public:
    std::vector<uint8_t> ring;
    uint32_t cursor = 0;

    bool createWorks = true;
    bool openLockWorks = true;
    int lostCursorReads = 0;  // the next n cursor reads report a lost buffer
    int lostLocks = 0;        // the next n locks report a lost buffer
    int failedLocks = 0;      // the next n locks fail for another reason
    bool restoreWorks = true;

    int restores = 0;
    int releases = 0;
    int locks = 0;
    SoundRegions lastRegions;

    bool create(uint32_t bufferBytes) override {
        if (!createWorks) return false;
        ring.assign(bufferBytes, 0xAB);
        return true;
    }
    bool play() override { return true; }
    SoundResult playCursor(uint32_t& out) override {
        if (lostCursorReads > 0) {
            --lostCursorReads;
            return SoundResult::bufferLost;
        }
        out = cursor;
        return SoundResult::ok;
    }
    SoundResult lock(uint32_t offset, uint32_t bytes, SoundRegions& regions) override {
        ++locks;
        regions = SoundRegions{};
        if (locks == 1 && !openLockWorks) return SoundResult::failed;
        if (lostLocks > 0) {
            --lostLocks;
            return SoundResult::bufferLost;
        }
        if (failedLocks > 0) {
            --failedLocks;
            return SoundResult::failed;
        }
        const uint32_t size = uint32_t(ring.size());
        regions.first = ring.data() + offset;
        regions.firstBytes = std::min(bytes, size - offset);
        if (regions.firstBytes < bytes) {
            regions.second = ring.data();
            regions.secondBytes = bytes - regions.firstBytes;
        }
        lastRegions = regions;
        return SoundResult::ok;
    }
    bool unlock(const SoundRegions&) override { return true; }
    bool restore() override {
        ++restores;
        return restoreWorks;
    }
    void release() override { ++releases; }

    int16_t sampleAt(uint32_t byteOffset) const {
        int16_t v;
        std::memcpy(&v, ring.data() + byteOffset, sizeof v);
        return v;
    }
};
