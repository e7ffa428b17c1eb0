// The plugin's ports, in the order of its Turtle description.
#pragma once

#include <cstdint>

#include "player/TrackTable.h"
#include "synth/Patch.h"

namespace port {
constexpr uint32_t kControl = 0;      // MIDI and patch messages in
constexpr uint32_t kNotify = 1;       // patch messages out
constexpr uint32_t kLeft = 2;
constexpr uint32_t kRight = 3;
constexpr uint32_t kLatency = 4;      // host frames, out
constexpr uint32_t kSeedFixed = 5;    // toggle
constexpr uint32_t kSeed = 6;
constexpr uint32_t kEditProgram = 7;  // the program the patch ports edit
constexpr uint32_t kFirstGlobal = 8;
constexpr uint32_t kGlobalCount = kGlobalBlockSize;
constexpr uint32_t kFirstPatch = kFirstGlobal + kGlobalCount;
// The bytes of a patch that keep its size: every parameter and the polyphony,
// up to the route count.
constexpr uint32_t kPatchCount = Patch::kRouteCountOffset;
constexpr uint32_t kCount = kFirstPatch + kPatchCount;

// Seeds a control port carries exactly (a float's 24-bit mantissa).
constexpr uint32_t kLargestSeed = (1u << 24) - 1;
}  // namespace port
