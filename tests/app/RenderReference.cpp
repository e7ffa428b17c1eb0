// Renders a song image offline the way the player's feeder does, through the
// player and the shared 16-bit conversion at full gain, and writes the first
// SECONDS as raw 16-bit stereo: the reference the end-to-end check compares
// the player's sound with.
//
//   render_reference IMAGE SECONDS OUT.raw
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "player/SampleConversion.h"
#include "player/SongPlayer.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: render_reference IMAGE SECONDS OUT.raw\n");
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "render_reference: %s: cannot open\n", argv[1]);
        return 1;
    }
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const long frames = std::atol(argv[2]) * 44100L;

    auto player = std::make_unique<SongPlayer>();
    player->engine.seeds.setFixed(1);
    player->open(image.data(), nullptr);
    player->play();

    // Pieces of the size a feeder pass typically asks for; the player's
    // output does not depend on how it is cut.
    constexpr uint32_t kPiece = 928;
    std::vector<float> buffer(2 * kPiece);
    std::vector<int16_t> out;
    out.reserve(size_t(2 * frames));
    for (long done = 0; done < frames;) {
        const uint32_t n = uint32_t(std::min<long>(kPiece, frames - done));
        player->render(buffer.data(), n);
        for (uint32_t i = 0; i < 2 * n; ++i) out.push_back(convertSample(buffer[i], 32768.0f));
        done += n;
    }
    std::ofstream file(argv[3], std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size() * sizeof(int16_t)));
    if (!file) {
        std::fprintf(stderr, "render_reference: %s: cannot write\n", argv[3]);
        return 1;
    }
    return 0;
}
