/*
 * Opens an SDL device and answers each callback by running the source into a float buffer and
 * converting the result into SDL's 16-bit one. What the callback reads is set before the device
 * opens, and replaced only after the old device is closed. The device opens paused, so the source
 * first runs after start; start, lock and unlock do nothing without a device.
 */
#include "audio/CallbackOutput.h"

#include <algorithm>

#include "player/SampleConversion.h"

namespace {

constexpr int kChannels = 2;
constexpr float kFullScale = 32768.0f;

}  // namespace

bool CallbackOutput::open(const CallbackOutputConfig& config, SampleSource source, void* context,
                          std::string& error) {
    // A second open must end the old callback first: it may still be using the buffer replaced
    // below.
    close();
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        error = SDL_GetError();
        return false;
    }
    subsystemStarted_ = true;
    source_ = source;
    context_ = context;
    capacity_ = config.bufferFrames;
    frames_ = std::make_unique<float[]>(size_t(kChannels) * capacity_);

    SDL_AudioSpec want{};
    want.freq = config.rate;
    want.format = AUDIO_S16SYS;
    want.channels = kChannels;
    want.samples = config.bufferFrames;
    want.callback = &CallbackOutput::callback;
    want.userdata = this;
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts to whatever the device wants, and the
    // callback always sees the format and the frame count asked for.
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device_ == 0) {
        // Copied before close, whose own SDL calls may change the message.
        error = SDL_GetError();
        close();
        return false;
    }
    return true;
}

void CallbackOutput::start() {
    if (device_ != 0) SDL_PauseAudioDevice(device_, 0);
}

void CallbackOutput::lock() {
    if (device_ != 0) SDL_LockAudioDevice(device_);
}

void CallbackOutput::unlock() {
    if (device_ != 0) SDL_UnlockAudioDevice(device_);
}

void CallbackOutput::close() {
    // Closing the device ends its callbacks, so it comes before the subsystem goes.
    if (device_ != 0) SDL_CloseAudioDevice(device_);
    device_ = 0;
    if (subsystemStarted_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    subsystemStarted_ = false;
}

void CallbackOutput::callback(void* self, Uint8* out, int bytes) {
    auto& output = *static_cast<CallbackOutput*>(self);
    auto* samples = reinterpret_cast<int16_t*>(out);
    uint32_t frames = uint32_t(size_t(bytes) / (kChannels * sizeof(int16_t)));
    // 2048 bytes are 512 frames, one turn at the default capacity; a longer request is split to
    // fit the float buffer.
    while (frames > 0) {
        const uint32_t n = std::min(frames, output.capacity_);
        output.source_(output.context_, output.frames_.get(), n);
        convertSamples(output.frames_.get(), samples, size_t(kChannels) * n, kFullScale);
        samples += kChannels * n;
        frames -= n;
    }
}
