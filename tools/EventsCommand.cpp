// `tunepack events IMAGE`: every event stream the player sends, with its
// tick and sample position, taken from the player's own tick observer.
#include "tools/EventsCommand.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "player/SongPlayer.h"
#include "tools/Commands.h"

namespace {

constexpr uint32_t kRenderPiece = 4096;

void appendLine(void* context, const SongPlayer& player) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string& out = *static_cast<std::string*>(context);
    out += std::to_string(player.currentTick);
    out += ' ';
    out += std::to_string(player.samplePosition);
    for (uint32_t i = 0; i < player.streamLength; ++i) {
        out += ' ';
        out += kHex[player.stream[i] >> 4];
        out += kHex[player.stream[i] & 0xF];
    }
    out += '\n';
}

}  // namespace

std::string listEvents(const ImageFile& file) {
    std::string out;
    auto player = std::make_unique<SongPlayer>();
    player->engine.fixSeeds(0);
    player->open(file.bytes.data(), nullptr);
    player->tickObserver = &appendLine;
    player->tickObserverContext = &out;
    player->play();
    std::vector<float> buffer(2 * size_t(kRenderPiece));
    while (player->playing.load()) player->render(buffer.data(), kRenderPiece);
    return out;
}

void addEventsCommand(CLI::App& app) {
    auto image = std::make_shared<std::string>();
    CLI::App* cmd = app.add_subcommand("events", "List every event stream the player sends, with its sample position");
    cmd->add_option("IMAGE", *image, "Song image file, or a song.toml to pack in memory")->required();
    cmd->callback([image] {
        const std::string listing = listEvents(readImageFile(*image));
        std::fwrite(listing.data(), 1, listing.size(), stdout);
        if (std::fflush(stdout) != 0) throw ToolError("events: cannot write the listing");
    });
}
