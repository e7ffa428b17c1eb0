// The platform layer of the player: one borderless, always-on-top window that
// shows a picture, can be dragged by a left-button press anywhere, and a
// message loop that ends on a close request, on the release of Escape, or
// when a periodic timer says the song is over. On SDL2.
//
// Threads: everything on the main (window) thread. The timer is the message
// wait's own time-out, so no thread of its own wakes the window thread.
#pragma once

#include <SDL.h>
#include <SDL_syswm.h>

#include <cstddef>
#include <cstdint>
#include <string>

// A 32-bit BMP file image held in memory, rows bottom first, bytes blue,
// green, red and a fourth that is not looked at.
struct Picture {
    int width = 0;
    int height = 0;
    const uint8_t* pixels = nullptr;  // the bottom row first

    // False, with the reason in error, unless bmp holds such an image.
    bool read(const uint8_t* bmp, size_t bytes, std::string& error);
};

class PlayerWindow {
public:
    PlayerWindow() = default;
    ~PlayerWindow();
    PlayerWindow(const PlayerWindow&) = delete;
    PlayerWindow& operator=(const PlayerWindow&) = delete;

    // Creates the window centred on the display's usable area, not yet
    // shown. className becomes the X11 window class. False, with the reason
    // in error, when there is no display to show it on.
    bool create(const char* title, const char* className, const Picture& picture, std::string& error);
    // Maps the window and waits until the display has shown it, which under a
    // window manager takes a round trip through the manager.
    void show();

    // Milliseconds of the system's tick counter, wrapping at 2^32.
    static uint32_t ticks() { return SDL_GetTicks(); }

    // A timer message every periodMs milliseconds, between the others.
    void startTimer(uint32_t periodMs);
    void stopTimer() { timerPeriodMs_ = 0; }

    // Dispatches messages until the quit message: a close request, Escape
    // released, or a timer message for which songOver returns true.
    template <typename SongOver>
    void runMessageLoop(SongOver songOver) {
        for (;;) {
            const Message m = nextMessage();
            if (m == Message::quit) return;
            if (m == Message::timer && songOver()) return;
        }
    }

private:
    enum class Message { quit, timer, other };

    Message nextMessage();
    bool waitOnDisplay(int32_t timeoutMs);
    void paint();
    static SDL_HitTestResult hitTest(SDL_Window*, const SDL_Point*, void*);

    SDL_Window* window_ = nullptr;
    SDL_Surface* picture_ = nullptr;
    uint32_t timerPeriodMs_ = 0;  // 0: no timer
    uint32_t timerDue_ = 0;       // ticks() of the next timer message
    // The X11 connection, when the window is on one: the timer's waits then
    // watch its socket, and SDL is asked for events only when something came.
    Display* display_ = nullptr;
    // SDL's queue was found empty, and nothing has come from the display since.
    bool quiet_ = false;
};
