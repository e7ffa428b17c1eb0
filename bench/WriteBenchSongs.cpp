// write-bench-songs PATCHES DIR: writes the measurement songs as dense.img and
// stress.img into DIR, PATCHES being Lumo's patch file.
#include <cstdio>
#include <exception>
#include <string>

#include "bench/BenchSongs.h"
#include "tools/AtomicFile.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PATCHES DIR\n", argv[0]);
        return 2;
    }
    try {
        const std::string dir = argv[2];
        writeFileAtomically(dir + "/dense.img", buildImage(denseBenchSong(readPatchFile(argv[1]))));
        writeFileAtomically(dir + "/stress.img", buildImage(stressBenchSong()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
