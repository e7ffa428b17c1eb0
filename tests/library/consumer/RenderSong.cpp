// A program of someone else's that plays a song image through the installed
// libtunepack: RenderSong IMAGE SECONDS SEED OUT.raw writes the song's first
// seconds as raw interleaved 32-bit floats.
#include <Tunepack.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: RenderSong IMAGE SECONDS SEED OUT.raw\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const ImageCheck check = checkSongImage(image.data(), image.size());
    if (!check.ok) {
        std::fprintf(stderr, "%s: %s\n", argv[1], check.message().c_str());
        return 1;
    }

    auto player = std::make_unique<SongPlayer>();
    player->engine.fixSeeds(uint32_t(std::strtoul(argv[3], nullptr, 10)));
    player->open(image.data(), nullptr);
    player->play();

    std::vector<float> samples(2 * size_t(std::atof(argv[2]) * 44100.0 + 0.5));
    constexpr uint32_t kBlock = 4096;
    for (size_t at = 0; at < samples.size(); at += 2 * kBlock) {
        const size_t frames = std::min<size_t>(kBlock, (samples.size() - at) / 2);
        player->render(samples.data() + at, uint32_t(frames));
    }
    player->close();

    std::FILE* out = std::fopen(argv[4], "wb");
    if (!out || std::fwrite(samples.data(), sizeof(float), samples.size(), out) != samples.size()) return 1;
    return std::fclose(out) == 0 ? 0 : 1;
}
