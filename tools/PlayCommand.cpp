// `tunepack play`: a song image, or a song's sources packed in memory, played
// through the sound card with a status line and keys in the terminal, and
// packed again and reloaded whenever one of its files is saved (--watch).
#include "tools/PlayCommand.h"

#include <poll.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/CallbackOutput.h"
#include "tools/Commands.h"
#include "tools/PlaySession.h"
#include "tools/RenderCommand.h"
#include "tools/SongInput.h"

namespace {

// One arrow-key press moves playback by five seconds, counted in frames.
constexpr uint64_t kSeekFrames = 5 * kSongRate;
constexpr auto kStatusInterval = std::chrono::milliseconds(200);
// Editors write a file in several steps (truncate, write, rename): pack once
// the files have been still for this long.
constexpr auto kSettleTime = std::chrono::milliseconds(60);
// Longest wait in one pass of the main loop. It bounds how late the status line, the settle time
// and the end of the song are noticed when no key or file event arrives.
constexpr int kPollMs = 20;

// The handler does nothing but set this flag, since little else is allowed inside a signal
// handler. The main loop tests it on each pass, and the q key sets it too.
volatile std::sig_atomic_t gQuit = 0;
extern "C" void requestQuit(int) { gQuit = 1; }

// The song, with pack's warnings shown only when asked (once, at the start).
SongInput loadSong(const std::string& path, bool showWarnings) {
    std::vector<std::string> warnings;
    SongInput song = readSongInput(path, warnings);
    if (showWarnings)
        for (const std::string& w : warnings) std::fprintf(stderr, "tunepack: %s: warning: %s\n", path.c_str(), w.c_str());
    return song;
}

// Standard input in single-key mode for as long as it lives; signals still
// reach the tool, so Ctrl-C ends it cleanly.
class RawTerminal {
public:
    RawTerminal() {
        // Fails when standard input is not a terminal; active_ then stays false and the destructor
        // leaves the settings alone.
        if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios raw = saved_;
        // Without ICANON a key arrives before Enter is pressed, and without ECHO it is not printed
        // into the status line. ISIG is left as it was, which is what keeps Ctrl-C working.
        raw.c_lflag &= tcflag_t(~(ICANON | ECHO));
        // With VMIN and VTIME both 0, read returns at once when no key is waiting. The main loop
        // reads after every poll, even one that timed out, and would otherwise block there.
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~RawTerminal() {
        if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

// Change notes for the folders that hold the song's files.
class FileWatch {
public:
    // Non-blocking, because drain reads until nothing is left and must then return instead of
    // waiting.
    FileWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0) throw ToolError(std::string("--watch: cannot watch files: ") + std::strerror(errno));
    }
    ~FileWatch() { ::close(fd_); }
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    int fd() const { return fd_; }

    // Watches the folder instead of the file: an editor that saves by renaming a new file into
    // place would leave a watch on the old file behind. Calls only add entries, so this can run
    // again after every reload; paths already followed are skipped.
    void follow(const std::vector<std::string>& paths) {
        for (const std::string& path : paths) {
            const std::filesystem::path p(path);
            const std::string name = p.filename().string();
            const std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
            bool known = false;
            for (const Entry& e : entries_) known = known || (e.dir == dir && e.name == name);
            if (known) continue;
            // Adding the same folder again returns the same descriptor, so several entries can
            // share one wd and drain needs the name as well to tell them apart.
            const int wd = inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
            if (wd < 0) throw ToolError(dir + ": cannot watch: " + std::strerror(errno));
            entries_.push_back({wd, dir, name});
        }
    }

    // True when one of the followed files was written or replaced.
    bool drain() {
        // Aligned because the raw bytes are read in place as inotify_event. One read can return
        // several events.
        alignas(inotify_event) char buffer[4096];
        bool touched = false;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            // A negative result is the normal way out: the queue is empty.
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // The name is padded with null bytes up to len, so it is taken as a C string. An
                // event without a name gives an empty one, which matches no file name.
                const std::string name = event->len > 0 ? std::string(event->name) : std::string();
                for (const Entry& e : entries_) touched = touched || (e.wd == event->wd && e.name == name);
                // Events have varying length: the fixed header is followed by len bytes of name,
                // and the next event starts right after them.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return touched;
    }

private:
    struct Entry {
        int wd;
        std::string dir;
        std::string name;
    };
    int fd_;
    std::vector<Entry> entries_;
};

// Minutes, seconds and tenths, cut off and not rounded: 83.45 s is 834 tenths, so 834 / 600 = 1,
// 83 % 60 = 23 and 834 % 10 = 4 give "1:23.4".
std::string clock(uint64_t frames) {
    const uint64_t tenths = frames * 10 / kSongRate;
    char text[32];
    std::snprintf(text, sizeof text, "%u:%02u.%u", unsigned(tenths / 600), unsigned(tenths / 10 % 60),
                  unsigned(tenths % 10));
    return text;
}

// A peak meter of eight steps from -48 dBFS to 0 dBFS.
std::string meter(float peak) {
    constexpr int kSteps = 8;
    // Silence gets a fixed low value because the logarithm of 0 is not finite. A peak of 0.5 is
    // about -6 dB, so (42 / 6 + 0.5) cut to an integer lights 7 steps; peaks above full scale stay
    // at 8.
    const double db = peak > 0.0f ? 20.0 * std::log10(double(peak)) : -200.0;
    const int lit = std::clamp(int((db + 48.0) / 6.0 + 0.5), 0, kSteps);
    return std::string(size_t(lit), '#') + std::string(size_t(kSteps - lit), '.');
}

// Bit c stands for channel c: a mask of 5 gives "0,2".
std::string channelList(uint32_t mask) {
    if (mask == kAllChannels) return "all";
    std::string list;
    for (int c = 0; c < kTrackChannels; ++c)
        if (mask & (1u << c)) list += (list.empty() ? "" : ",") + std::to_string(c);
    return list.empty() ? "none" : list;
}

// Plain functions taking a void pointer, as setOutputLock wants them, so PlaySession need not know
// the output's type.
void lockOutput(void* output) { static_cast<CallbackOutput*>(output)->lock(); }
void unlockOutput(void* output) { static_cast<CallbackOutput*>(output)->unlock(); }

}  // namespace

// The order of the locals matters: output is declared after session, so when an exception unwinds,
// it is destroyed first, while the session its callback points to still exists. The terminal
// settings are likewise restored by the destructor of raw on every way out.
int playSong(const PlayOptions& options) {
    // Ctrl-C and SIGTERM end playing cleanly, from the first moment on.
    gQuit = 0;
    struct sigaction action {};
    action.sa_handler = requestQuit;
    sigemptyset(&action.sa_mask);
    struct sigaction previousInt {}, previousTerm {};
    sigaction(SIGINT, &action, &previousInt);
    sigaction(SIGTERM, &action, &previousTerm);
    SongInput song = loadSong(options.songPath, true);
    // Drawn once and kept by the session, so that each player it starts, for a seek or for
    // rendering ahead, gets the same seed.
    const uint32_t seed = options.seed ? *options.seed : std::random_device{}();
    const uint32_t initialMask = channelMaskFor(options.solo, options.mute);
    PlaySession session(std::move(song.image), seed, initialMask);
    // Runs before the output lock is set, which works because no output is rendering yet.
    if (options.fromSeconds > 0.0) session.seek(uint64_t(std::llround(options.fromSeconds * kSongRate)));

    // Keys need a terminal on input and the status line one on output. If either is redirected,
    // both are off and only errors are printed, to stderr.
    const bool terminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    std::unique_ptr<RawTerminal> raw;
    if (terminal) raw = std::make_unique<RawTerminal>();
    std::unique_ptr<FileWatch> watch;
    if (options.watch) {
        watch = std::make_unique<FileWatch>();
        watch->follow(song.inputs);
    }

    // The device plays silence from the moment it opens until it starts:
    // open it last, right before it starts.
    CallbackOutput output;
    std::string error;
    if (!output.open(CallbackOutputConfig{}, &PlaySession::renderSource, &session, error)) {
        const bool named = std::getenv("SDL_AUDIODRIVER") != nullptr;
        throw ToolError("no sound device to play on (" + error + ")" +
                        (named ? "" : "; set SDL_AUDIODRIVER to choose one, e.g. pulseaudio, pipewire or alsa"));
    }
    // Must come before start: from then on the output's thread renders from the live player, and
    // every swap has to hold this lock.
    session.setOutputLock(&lockOutput, &unlockOutput, &output);
    output.start();
    std::string notice;       // the last reload or pack error, shown on the status line
    std::string soloEntry;    // digits typed after s
    bool enteringSolo = false;
    std::string escape;       // an arrow key's sequence so far
    auto lastStatus = std::chrono::steady_clock::time_point{};
    auto touchedAt = std::chrono::steady_clock::time_point{};
    bool touched = false;
    size_t statusWidth = 0;

    // The text stays on the status line until the next notice replaces it. Without a terminal a
    // successful reload is silent.
    auto showNotice = [&](const std::string& text, bool isError) {
        notice = text;
        if (!terminal && isError) std::fprintf(stderr, "tunepack: %s\n", text.c_str());
    };
    // From all channels, toggling 3, 5, 3, 5 gives the masks 0x8, 0x28, 0x20 and then 0, which
    // turns into all. If playback started with a partial mask, the first toggle flips one bit of
    // that mask.
    auto toggleSolo = [&](int channel) {
        const uint32_t bit = 1u << channel;
        uint32_t mask = session.channelMask();
        // The first solo picks one channel out of all; the last one undone
        // brings every channel back.
        mask = mask == kAllChannels ? bit : mask ^ bit;
        session.setChannelMask(mask == 0 ? kAllChannels : mask);
    };
    // Takes one byte at a time and keeps its state in escape and soloEntry, so an arrow key split
    // over two reads is still recognised.
    auto handleKey = [&](char key) {
        if (!escape.empty() || key == '\x1b') {
            escape += key;
            if (escape == "\x1b[C") session.seek(session.position() + kSeekFrames);
            // The minimum keeps the unsigned subtraction from wrapping: two seconds into the song,
            // this goes to 0.
            if (escape == "\x1b[D") session.seek(session.position() - std::min(session.position(), kSeekFrames));
            // An arrow key is three bytes: Esc, [ and a letter. Esc followed by anything but [ is
            // dropped together with that byte.
            if (escape.size() >= 3 || (escape.size() == 2 && key != '[')) {
                if (enteringSolo && escape.size() == 1) enteringSolo = false;
                escape.clear();
            }
            return;
        }
        if (enteringSolo) {
            // At most two digits are taken and further ones ignored, so std::stoi cannot overflow.
            if (key >= '0' && key <= '9' && soloEntry.size() < 2) {
                soloEntry += key;
            } else if (key == '\n' || key == '\r' || key == ' ') {
                if (!soloEntry.empty() && std::stoi(soloEntry) < kTrackChannels) toggleSolo(std::stoi(soloEntry));
                else if (!soloEntry.empty()) showNotice("no channel " + soloEntry + " (0 to 15)", true);
                enteringSolo = false;
            } else if (key == 's' || key == 0x7f) {
                enteringSolo = false;
            }
            // While a channel is being typed, keys such as q and p reach none of the commands
            // below.
            return;
        }
        if (key == ' ') session.setPaused(!session.paused());
        if (key == 'q' || key == 'Q') gQuit = 1;
        if (key == 's' || key == 'S') {
            enteringSolo = true;
            soloEntry.clear();
        }
    };
    auto drawStatus = [&] {
        // Taking the levels also resets the peaks, so each drawing shows the loudest moment since
        // the one before.
        const PlayLevels levels = session.takeLevels();
        const std::optional<uint64_t> end = session.endFrame();
        std::string line = clock(session.position()) + " / " +
                           (end ? clock(*end) : song.lengthMs ? clock(uint64_t(song.lengthMs) * kSongRate / 1000) : "?") +
                           (session.paused() ? "  paused" : "") + "  voices " + std::to_string(session.busyVoices()) +
                           "  L " + meter(levels.peak[0]) + " R " + meter(levels.peak[1]) +
                           "  clamped " + std::to_string(levels.clamped) + "  solo " + channelList(session.channelMask());
        if (enteringSolo) line += "  solo channel: " + soloEntry + "_";
        if (!notice.empty()) line += "  | " + notice;
        const size_t width = line.size();
        // The line is redrawn in place with a carriage return, so spaces must cover what a longer
        // line left behind. The width remembered is the one without padding.
        if (width < statusWidth) line += std::string(statusWidth - width, ' ');
        statusWidth = width;
        std::printf("\r%s", line.c_str());
        std::fflush(stdout);
    };

    while (!gQuit) {
        pollfd fds[2];
        int count = 0;
        // With neither terminal nor watch the count is 0, and poll merely sleeps for kPollMs.
        if (terminal) fds[count++] = {STDIN_FILENO, POLLIN, 0};
        if (watch) fds[count++] = {watch->fd(), POLLIN, 0};
        ::poll(fds, nfds_t(count), kPollMs);
        if (terminal) {
            char keys[64];
            const ssize_t n = ::read(STDIN_FILENO, keys, sizeof keys);
            for (ssize_t i = 0; i < n; ++i) handleKey(keys[i]);
        }
        const auto now = std::chrono::steady_clock::now();
        if (watch && watch->drain()) {
            touched = true;
            // Each further change restarts the wait: after writes at 0 and 40 ms, packing begins
            // at 100 ms at the earliest.
            touchedAt = now;
        }
        if (touched && now - touchedAt >= kSettleTime) {
            touched = false;
            try {
                // Reading and packing finish before the session is touched, so an error here
                // leaves the old song playing, and the next save tries again.
                SongInput edited = loadSong(options.songPath, false);
                session.reload(std::move(edited.image));
                // The edited song may name files it did not use before; these are watched from now
                // on.
                watch->follow(edited.inputs);
                song.inputs = edited.inputs;
                song.lengthMs = edited.lengthMs;
                showNotice("reloaded at " + clock(session.position()), false);
            } catch (const ToolError& e) {
                showNotice(e.what(), true);
            } catch (const std::exception& e) {
                showNotice(options.songPath + ": " + e.what(), true);
            }
        }
        if (terminal && now - lastStatus >= kStatusInterval) {
            drawStatus();
            lastStatus = now;
        }
        // A paused song does not end the loop, so the user can still seek back from its end.
        if (session.finished() && !session.paused()) {
            // Let the device play out what it holds.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            break;
        }
    }
    if (terminal) {
        drawStatus();
        std::printf("\n");
    }
    output.close();
    sigaction(SIGINT, &previousInt, nullptr);
    sigaction(SIGTERM, &previousTerm, nullptr);
    return 0;
}

void addPlayCommand(CLI::App& app) {
    // Shared with the callback, because the parser fills in these fields and runs the callback
    // only after this function has returned.
    auto options = std::make_shared<PlayOptions>();
    CLI::App* cmd = app.add_subcommand(
        "play", "Play a song image, or a song.toml packed in memory, through the sound card");
    cmd->add_option("SONG", options->songPath, "Song image, or song.toml")->required();
    cmd->add_option("--from", options->fromSeconds, "Start this many seconds into the song")
        ->check(numberIn("SECONDS", [](double v) { return v >= 0.0 && v <= 86400.0; }, "0 to 86400"));
    addNoiseAndChannelOptions(*cmd, options->seed, options->solo, options->mute);
    cmd->add_flag("--watch", options->watch, "Pack and reload the song whenever one of its files is saved");
    cmd->callback([options] { playSong(*options); });
}
