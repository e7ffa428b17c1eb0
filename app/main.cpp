// lumo: plays its song at once in a small picture window, and ends when the
// song's length has elapsed, when Escape is released or when the window is
// closed. It takes no command line and reads no file.
#include <cstdio>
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

}  // namespace

int main() {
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
