/*
 * Plays a song image through SongPlayer and throws the audio away, keeping the MIDI messages its
 * tick observer sees, each with the sample position of its tick.
 */
#include "tests/plugin/SongMessages.h"

#include <algorithm>
#include <memory>

#include "player/SongPlayer.h"

std::vector<TimedMessage> songMessages(const uint8_t* image, uint64_t frames) {
    std::vector<TimedMessage> messages;
    auto player = std::make_unique<SongPlayer>();
    player->tickObserver = [](void* context, const SongPlayer& p) {
        auto& out = *static_cast<std::vector<TimedMessage>*>(context);
        // The tick's stream with its running status spelt out, less its end.
        uint8_t status = 0;
        for (uint32_t i = 0; i + 1 < p.streamLength;) {
            // A stream byte below 0x80 is data, so the last status stays in force.
            if (p.stream[i] & 0x80) status = p.stream[i++];
            std::vector<uint8_t> msg = {status};
            for (int k = 0; k < messageDataBytes(status); ++k) msg.push_back(p.stream[i++]);
            out.push_back({p.samplePosition, msg});
        }
    };
    player->tickObserverContext = &messages;
    player->open(image, nullptr);
    player->play();
    std::vector<float> scratch(2 * 1024);
    while (player->samplePosition < frames && player->playing.load()) player->render(scratch.data(), 1024);
    // Rendering goes in steps of 1024, so the last one may pass `frames` and collect messages
    // beyond it.
    std::erase_if(messages, [&](const TimedMessage& m) { return m.frame >= frames; });
    return messages;
}
