// lumo: plays its song at once in a small picture window, and ends when the
// song's length has elapsed, when Escape is released or when the window is
// closed. It reads no file and takes no arguments but --help and --version.
#include <cstdio>
#include <cstring>
#include <string>

#include "app/EmbeddedSong.h"
#include "app/PlayerWindow.h"
#include "audio/AudioStream.h"
#include "audio/SdlBackend.h"
#include "player/SongPlayer.h"

namespace {

constexpr char kTitle[] = "Tarnwyn - Lumo";
constexpr char kClassName[] = "Tarnwyn::Tunepack";
constexpr uint32_t kTimerPeriodMs = 100;

// One instance each, for the life of the process: the player holds the whole
// engine state, far too big for the stack.
SdlBackend soundBackend;
AudioStream audioStream{soundBackend};
SongPlayer songPlayer;

constexpr char kHelp[] =
    "Usage: lumo [--help | --version]\n"
    "Play the song Lumo in a small picture window.\n"
    "\n"
    "The song starts at once. Drag the window with the left mouse button;\n"
    "release Escape or close the window to stop, or let the song end.\n"
    "Lumo reads no file and takes no other arguments.\n"
    "\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Environment:\n"
    "  SDL_AUDIODRIVER  the sound device's driver (pulseaudio, pipewire, alsa,\n"
    "                   dummy for none)\n"
    "\n"
    "Exit status: 0 when the song has ended or was stopped, 1 without a display,\n"
    "2 for any other argument.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("lumo %s\n", TUNEPACK_VERSION);
        return 0;
    }
    if (argc > 1) {
        const char* unexpected = argc > 2 && argv[1][0] == '-' && argv[1][1] == '-' ? argv[2] : argv[1];
        std::fprintf(stderr, "lumo: unexpected argument '%s' (lumo takes only --help or --version)\n", unexpected);
        return 2;
    }

    Picture picture;
    std::string error;
    if (!picture.read(embeddedPicture(), kEmbeddedPictureBytes, error)) {
        std::fprintf(stderr, "lumo: the embedded picture is broken: %s\n", error.c_str());
        return 1;
    }

    PlayerWindow window;
    if (!window.create(kTitle, kClassName, picture, error)) {
        std::fprintf(stderr, "lumo: no display to show the window on (%s)\n", error.c_str());
        return 1;
    }
    window.startTimer(kTimerPeriodMs);

    // Without a sound device the output simply never asks for samples; the
    // window still shows and the program still ends at the song's length.
    songPlayer.open(embeddedImage(), &audioStream);
    songPlayer.play();
    // Shown once the sound runs: showing waits on the window manager, and the
    // picture is painted from the message loop in any case.
    window.show();

    // Taken after opening, so that the time spent opening does not count
    // against the song's length.
    const uint32_t startTick = PlayerWindow::ticks();
    const int64_t lengthMs = embeddedLengthMs();
    window.runMessageLoop([&] { return int32_t(PlayerWindow::ticks() - startTick) >= lengthMs; });

    songPlayer.stop();
    songPlayer.close();
    window.stopTimer();
    return 0;
}
