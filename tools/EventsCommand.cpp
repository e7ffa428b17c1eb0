// `tunepack events IMAGE`: every event stream the player sends, with its
// tick and sample position, taken from the player's own tick observer while
// the transport skips from tick to tick: the positions follow from the tempo
// and the tick distances alone, so no sound is made.
#include "tools/EventsCommand.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "player/SongPlayer.h"
#include "tools/Commands.h"

namespace {

struct Listing {
    std::FILE* out = nullptr;  // each line written here, or else
    std::string* text = nullptr;  // appended here
    std::string line;
};

void emitLine(void* context, const SongPlayer& player) {
    static const char kHex[] = "0123456789ABCDEF";
    Listing& listing = *static_cast<Listing*>(context);
    std::string& line = listing.line;
    line = std::to_string(player.currentTick);
    line += ' ';
    line += std::to_string(player.samplePosition);
    for (uint32_t i = 0; i < player.streamLength; ++i) {
        line += ' ';
        line += kHex[player.stream[i] >> 4];
        line += kHex[player.stream[i] & 0xF];
    }
    line += '\n';
    if (listing.out) {
        std::fwrite(line.data(), 1, line.size(), listing.out);
    } else {
        *listing.text += line;
    }
}

void walkSong(const ImageFile& file, Listing& listing) {
    auto player = std::make_unique<SongPlayer>();
    player->engine.fixSeeds(0);
    player->open(file.bytes.data(), nullptr);
    player->tickObserver = &emitLine;
    player->tickObserverContext = &listing;
    player->play();
    player->skipTo(UINT64_MAX);
}

}  // namespace

void listEvents(const ImageFile& file, std::FILE* out) {
    Listing listing;
    listing.out = out;
    walkSong(file, listing);
}

std::string listEvents(const ImageFile& file) {
    std::string text;
    Listing listing;
    listing.text = &text;
    walkSong(file, listing);
    return text;
}

void addEventsCommand(CLI::App& app) {
    auto image = std::make_shared<std::string>();
    CLI::App* cmd = app.add_subcommand("events", "List every event stream the player sends, with its sample position");
    cmd->add_option("IMAGE", *image, "Song image file, or a song.toml to pack in memory")->required();
    cmd->callback([image] {
        listEvents(readImageFile(*image), stdout);
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) throw ToolError("events: cannot write the listing");
    });
}
