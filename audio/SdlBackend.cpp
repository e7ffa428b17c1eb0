#include "audio/SdlBackend.h"

#include <algorithm>
#include <cstring>

#include "synth/RateConstants.h"

namespace {

constexpr int kChannels = 2;
// 2048 frames, 46.4 ms: the cursor moves on in steps of an eighth of the
// ring, so the feeder, waking every 21 ms, renders 2048 frames on every
// second or third pass and finds nothing to do on the others. Fewer, longer
// renders start from cold caches less often, and the device's thread wakes
// 21 times a second instead of 86: together about a fifth of the player's
// processor time. A multiple of the feeder's 32-byte granule, and with a
// whole step (8192 bytes) between the write position and the cursor the
// position query still finds the feeder on time.
constexpr Uint16 kCallbackFrames = 2048;
constexpr uint32_t kCallbackBytes = kCallbackFrames * kChannels * sizeof(int16_t);
// A first call this late after play (three quarters of a period) means that
// SDL's thread found the device still paused; see callback.
constexpr uint64_t kLostPeriodMs = 3 * kCallbackFrames * 1000 / (4 * kSongRate);

}  // namespace

bool SdlBackend::create(uint32_t bufferBytes) {
    release();
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
    subsystemStarted_ = true;

    ring_ = std::make_unique<uint8_t[]>(bufferBytes);
    ringBytes_ = bufferBytes;
    cursor_.store(0);
    called_ = false;

    SDL_AudioSpec want{};
    want.freq = kSongRate;
    want.format = AUDIO_S16SYS;
    want.channels = kChannels;
    want.samples = kCallbackFrames;
    want.callback = &SdlBackend::callback;
    want.userdata = this;
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts to whatever the device wants.
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device_ == 0) {
        release();
        return false;
    }
    return true;
}

bool SdlBackend::play() {
    if (device_ == 0) return false;
    playMs_.store(SDL_GetTicks64());
    SDL_PauseAudioDevice(device_, 0);
    return true;
}

SoundResult SdlBackend::playCursor(uint32_t& cursor) {
    if (device_ == 0) return SoundResult::failed;
    cursor = cursor_.load(std::memory_order_acquire);
    return SoundResult::ok;
}

SoundResult SdlBackend::lock(uint32_t offset, uint32_t bytes, SoundRegions& regions) {
    regions = SoundRegions{};
    if (device_ == 0 || offset >= ringBytes_ || bytes > ringBytes_) return SoundResult::failed;
    const uint32_t firstBytes = std::min(bytes, ringBytes_ - offset);
    regions.first = ring_.get() + offset;
    regions.firstBytes = firstBytes;
    if (firstBytes < bytes) {
        regions.second = ring_.get();
        regions.secondBytes = bytes - firstBytes;
    }
    return SoundResult::ok;
}

bool SdlBackend::unlock(const SoundRegions&) {
    published_.fetch_add(1, std::memory_order_release);
    return true;
}

void SdlBackend::release() {
    if (device_ != 0) SDL_CloseAudioDevice(device_);
    device_ = 0;
    if (subsystemStarted_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    subsystemStarted_ = false;
    ring_.reset();
    ringBytes_ = 0;
}

void SdlBackend::callback(void* self, Uint8* out, int bytes) {
    auto& backend = *static_cast<SdlBackend*>(self);
    backend.published_.load(std::memory_order_acquire);
    const uint32_t size = backend.ringBytes_;
    uint32_t cursor = backend.cursor_.load(std::memory_order_relaxed);
    if (!backend.called_) {
        backend.called_ = true;
        // SDL's thread may make its first round just before play unpauses
        // the device: it then plays a period of silence of its own and sleeps
        // a period before this first call. That period stands for the first
        // period of the ring's initial silence, so that the ring is heard on
        // time from play on, as it would be from a card's own buffer.
        if (SDL_GetTicks64() - backend.playMs_.load() >= kLostPeriodMs) cursor = kCallbackBytes % size;
    }
    uint32_t left = uint32_t(bytes);
    while (left > 0) {
        const uint32_t run = std::min(left, size - cursor);
        std::memcpy(out, backend.ring_.get() + cursor, run);
        out += run;
        left -= run;
        cursor = (cursor + run) % size;
    }
    backend.cursor_.store(cursor, std::memory_order_release);
}
