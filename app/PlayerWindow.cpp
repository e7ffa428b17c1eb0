#include "app/PlayerWindow.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "synth/LittleEndian.h"

namespace {

constexpr size_t kFileHeaderBytes = 14;
constexpr size_t kInfoHeaderBytes = 40;
constexpr uint16_t kBitsPerPixel = 32;
constexpr uint32_t kNoCompression = 0;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Ctrl-C and kill end the program as a close request does. The flag is read
// between messages; the pipe wakes a wait on the display, whichever thread
// the signal came to.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM};
volatile sig_atomic_t endingSignalled = 0;
int endingPipe[2] = {-1, -1};

void onEndingSignal(int) {
    endingSignalled = 1;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(endingPipe[1], &byte, 1);
}

// SDL would turn the ending signals into a quit event only when it next
// looks for events, which the wait on the display does not always do.
void takeEndingSignals() {
    if (endingPipe[0] >= 0 || pipe2(endingPipe, O_NONBLOCK | O_CLOEXEC) != 0) return;
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    struct sigaction action {};
    action.sa_handler = &onEndingSignal;
    sigemptyset(&action.sa_mask);
    // A signal the program was started with ignored (in the background of a
    // script, under nohup) stays ignored, as SDL would leave it.
    for (int signal : kEndingSignals) {
        struct sigaction previous {};
        if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL)
            sigaction(signal, &action, nullptr);
    }
}

// SDL's own wait stands in for the display's where there is no X11
// connection to watch; it is cut into waits this long so that an ending
// signal is still noticed when no timer runs.
constexpr int32_t kLongestSdlWaitMs = 100;

// SDL falls back to an off-screen video driver when there is no display,
// which would play the song in a window nobody can see. Only drivers that put
// a window on a screen are tried. Wayland is tried only where a compositor
// is named, since its library complains on stderr where there is none.
bool startVideo() {
    const char* const drivers[] = {"x11", "wayland", "KMSDRM"};
    for (const char* driver : drivers) {
        if (std::strcmp(driver, "wayland") == 0 && !std::getenv("WAYLAND_DISPLAY")) continue;
        SDL_SetHint(SDL_HINT_VIDEODRIVER, driver);
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) continue;
        const char* running = SDL_GetCurrentVideoDriver();
        if (running && std::strcmp(running, "offscreen") != 0 && std::strcmp(running, "dummy") != 0 &&
            std::strcmp(running, "evdev") != 0)
            return true;
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    SDL_SetError("no display found");
    return false;
}

}  // namespace

bool Picture::read(const uint8_t* bmp, size_t bytes, std::string& error) {
    if (bytes < kFileHeaderBytes + kInfoHeaderBytes || bmp[0] != 'B' || bmp[1] != 'M') {
        error = "not a BMP file image";
        return false;
    }
    const uint8_t* info = bmp + kFileHeaderBytes;
    const uint32_t pixelOffset = readLe32(bmp + 10);
    const int32_t w = int32_t(readLe32(info + 4));
    const int32_t h = int32_t(readLe32(info + 8));
    if (readLe32(info) < kInfoHeaderBytes || le16(info + 14) != kBitsPerPixel || readLe32(info + 16) != kNoCompression) {
        error = "not an uncompressed 32-bit BMP";
        return false;
    }
    // A positive height means rows stored bottom first, the only order read here.
    if (w <= 0 || h <= 0 || w > 4096 || h > 4096) {
        error = "picture size out of range";
        return false;
    }
    if (pixelOffset < kFileHeaderBytes + kInfoHeaderBytes || pixelOffset > bytes ||
        bytes - pixelOffset < size_t(w) * size_t(h) * 4) {
        error = "pixels run past the end of the image";
        return false;
    }
    width = w;
    height = h;
    pixels = bmp + pixelOffset;
    return true;
}

PlayerWindow::~PlayerWindow() {
    stopTimer();
    if (picture_) SDL_FreeSurface(picture_);
    SDL_Quit();
}

bool PlayerWindow::create(const char* title, const char* className, const Picture& picture, std::string& error) {
    // SDL names the X11 window class after this variable; it must be set
    // before the video subsystem starts.
    setenv("SDL_VIDEO_X11_WMCLASS", className, 1);
    // A song player leaves the screen saver alone. SDL would otherwise hold
    // it off for as long as the window exists, asking the desktop's message
    // bus and the display server on the way to the first sound.
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    takeEndingSignals();
    if (!startVideo()) {
        error = SDL_GetError();
        return false;
    }

    SDL_Rect usable{};
    if (SDL_GetDisplayUsableBounds(0, &usable) != 0 && SDL_GetDisplayBounds(0, &usable) != 0) {
        error = SDL_GetError();
        return false;
    }
    // The picture is drawn on SDL's plain software surface. Without this hint
    // SDL may back the window surface with an OpenGL texture, which on a
    // display without a graphics card loads a software renderer of some 55 MB
    // and starts a thread for every core, all for a 165 x 100 picture.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    const int x = usable.x + (usable.w - picture.width) / 2;
    const int y = usable.y + (usable.h - picture.height) / 2;
    window_ = SDL_CreateWindow(title, x, y, picture.width, picture.height,
                               SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALWAYS_ON_TOP | SDL_WINDOW_HIDDEN);
    if (!window_) {
        error = SDL_GetError();
        return false;
    }

    // The BMP's rows run bottom first; the surface's top first. The fourth
    // byte is padding, so the format is XRGB.
    picture_ = SDL_CreateRGBSurfaceWithFormat(0, picture.width, picture.height, 32, SDL_PIXELFORMAT_RGB888);
    if (!picture_) {
        error = SDL_GetError();
        return false;
    }
    const size_t rowBytes = size_t(picture.width) * 4;
    auto* dest = static_cast<uint8_t*>(picture_->pixels);
    for (int row = 0; row < picture.height; ++row)
        std::memcpy(dest + size_t(row) * size_t(picture_->pitch),
                    picture.pixels + size_t(picture.height - 1 - row) * rowBytes, rowBytes);

    // Every point of the window is its caption: a left-button press drags it.
    // The picture is painted when the window is exposed, in the message loop.
    SDL_SetWindowHitTest(window_, &PlayerWindow::hitTest, nullptr);

    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    // Without the pipe SDL's own handlers take the ending signals, and only
    // SDL's wait notices them.
    if (endingPipe[0] >= 0 && SDL_GetWindowWMInfo(window_, &info) && info.subsystem == SDL_SYSWM_X11)
        display_ = info.info.x11.display;
    return true;
}

void PlayerWindow::show() { SDL_ShowWindow(window_); }

void PlayerWindow::startTimer(uint32_t periodMs) {
    timerPeriodMs_ = periodMs;
    timerDue_ = ticks() + periodMs;
}

SDL_HitTestResult PlayerWindow::hitTest(SDL_Window*, const SDL_Point*, void*) { return SDL_HITTEST_DRAGGABLE; }

void PlayerWindow::paint() {
    SDL_Surface* surface = SDL_GetWindowSurface(window_);
    if (!surface) return;
    SDL_BlitSurface(picture_, nullptr, surface, nullptr);
    SDL_UpdateWindowSurface(window_);
}

// True when the time ran out (never, for a negative timeout) with nothing
// from the display, neither in Xlib's queue (read while SDL drew or asked
// something) nor on its socket, and no ending signal.
bool PlayerWindow::waitOnDisplay(int32_t timeoutMs) {
    XFlush(display_);
    if (XEventsQueued(display_, QueuedAlready) > 0) return false;
    pollfd sources[] = {{ConnectionNumber(display_), POLLIN, 0}, {endingPipe[0], POLLIN, 0}};
    return poll(sources, 2, timeoutMs) == 0;
}

PlayerWindow::Message PlayerWindow::nextMessage() {
    SDL_Event event;
    for (;;) {
        if (endingSignalled) return Message::quit;
        int32_t leftMs = -1;
        if (timerPeriodMs_ != 0) {
            leftMs = int32_t(timerDue_ - ticks());
            if (leftMs <= 0) {
                // A window thread held up past several periods gets one timer
                // message, not a burst of them.
                timerDue_ += timerPeriodMs_;
                if (int32_t(timerDue_ - ticks()) <= 0) timerDue_ = ticks() + timerPeriodMs_;
                return Message::timer;
            }
        }
        if (!display_) {
            // An empty wait has timed out: the timer may be due on the next round.
            if (SDL_WaitEventTimeout(&event, leftMs < 0 ? kLongestSdlWaitMs : std::min(leftMs, kLongestSdlWaitMs)))
                break;
            continue;
        }
        // SDL reads the display and sorts out what came only when something
        // did: a timer message costs one wait, not a round through SDL.
        if (!quiet_) {
            if (SDL_PollEvent(&event)) break;
            quiet_ = true;
        }
        if (!waitOnDisplay(leftMs)) quiet_ = false;
    }
    switch (event.type) {
    case SDL_QUIT:
        return Message::quit;
    case SDL_KEYUP:
        // The release ends the program, not the press.
        return event.key.keysym.sym == SDLK_ESCAPE ? Message::quit : Message::other;
    case SDL_WINDOWEVENT:
        if (event.window.event == SDL_WINDOWEVENT_CLOSE) return Message::quit;
        if (event.window.event == SDL_WINDOWEVENT_EXPOSED || event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
            paint();
        return Message::other;
    default:
        return Message::other;
    }
}
