// Sings a phoneme text through the speech synthesizer on its own, with a
// band-limited sawtooth standing in for channel 15's voices, and writes the
// result as a 44100 Hz mono WAV file: a listening and analysis aid for the
// formant frame table.
//
// speech-sing OUT.wav TEXT [--pitch HZ] [--note MS] [--notes MS,MS,...] [--gap MS] [--release MS] [--speed N] [--flat] [--image IMG]
// speech-sing --timing TEXT [--speed N]
//
// Every "!" of the text gets a note-on, every note lasts --note ms and is
// followed by at least --gap ms of release before the next note-on, so the
// reader holds each syllable's vowel for the note and speaks its last
// consonants in the release, as on channel 15 of a song. The pitch steps down
// by 15% over the text, like a spoken statement, unless --flat holds it.
// --notes gives the first notes lengths of their own, one a "!" in order; the
// notes after them last --note ms. A few milliseconds more on one note move
// every later consonant against the recogniser's frames and the noise: a
// listening result that holds only for one exact timing shows up that way.
//
// --speed N sets the reader's speed as controller 4 with value 63 + N does on
// channel 15 (N control frames per duration step; 3 is the default).
//
// --timing prints, for each "!" of the text, how long its note must last for
// the reader to reach the "_" (its onset consonants and vowel) and how long the
// rest after the note-off must be for the reader to reach the next "!" (the
// final consonants and the word's end): the shortest note and rest that lose
// no sound at that speed.
//
// With --image IMG it also writes a song image that plays the same notes, at
// the same control frames, on channel 15 with a sawtooth patch and the text
// as text 0, so that `tunepack render IMG` sings it through the whole player.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "player/ImageWriter.h"
#include "synth/speech/SpeechSynth.h"

namespace {

constexpr int kFrame = 128;
constexpr int kMaxSpeed = 127 - kSpeechSpeedValueBase;

double framesToMs(int frames) { return frames * kFrame * 1000.0 / kSongRate; }

// Sum of the sawtooth's harmonics below 8 kHz: a bright source without aliasing.
float bandLimitedSaw(double phase, double f0) {
    const int harmonics = std::max(1, int(8000.0 / f0));
    double s = 0.0;
    for (int k = 1; k <= harmonics; ++k) s += std::sin(2.0 * M_PI * k * phase) / k;
    return float(0.5 * s);
}

int usage() {
    std::fprintf(stderr,
                 "usage: speech-sing OUT.wav TEXT [--pitch HZ] [--note MS] [--notes MS,MS,...] [--gap MS] [--release MS] [--speed N] [--flat] [--image IMG]\n"
                 "       speech-sing --timing TEXT [--speed N]\n");
    return 2;
}

// A synthesizer reading the text (which must outlive it) at the speed.
std::unique_ptr<SpeechSynth> makeSinger(const std::string& text, int speed) {
    auto speech = std::make_unique<SpeechSynth>();
    const char* table[kSpeechTextSlots] = {text.c_str()};
    speech->setSampleRate(kSongRate);
    speech->setTexts(table);
    speech->init();
    speech->control(kSpeechTextController, kSpeechSpeedValueBase + speed);
    return speech;
}

// Control frames until the reader next holds at a marker; 0 if it never does
// within a minute (a text without markers).
int framesToHold(SpeechSynth& speech) {
    constexpr int kLimit = 60 * kSongRate / kFrame;
    for (int n = 1; n <= kLimit; ++n) {
        speech.update();
        if (speech.waitNoteOn || speech.waitNoteOff) return n;
    }
    return 0;
}

// Walks the reader through one pass of the text, answering each hold at once.
int printTiming(const std::string& text, int speed) {
    int notes = 0;
    for (char c : text) notes += c == '!';
    if (notes == 0) {
        std::fprintf(stderr, "speech-sing: the text has no \"!\": nothing to time\n");
        return 2;
    }
    auto speech = makeSinger(text, speed);
    while (!speech->waitNoteOn)
        if (framesToHold(*speech) == 0) return 2;
    std::printf("speed %d (%.1f ms a step): shortest note, then shortest rest before the next note-on\n", speed,
                framesToMs(speed));
    for (int i = 0; i < notes; ++i) {
        const char* from = speech->textPos;
        speech->noteOn();
        const int note = framesToHold(*speech);
        int rest = 0;
        if (speech->waitNoteOff) {
            speech->noteOff();
            rest = framesToHold(*speech);
        }
        // The reader now stands just past the next "!", or has started the text over.
        const char* to = speech->textPos;
        // Built up in place: GCC 12 warns of an overlap that cannot happen
        // in a literal + a temporary string at -O3 (a known false report).
        std::string quoted = "\"!";
        quoted += to > from ? std::string(from, to - 1) : std::string(from);
        quoted += '"';
        std::printf("%-14s note %4.0f ms", quoted.c_str(), framesToMs(note));
        if (rest > 0)
            std::printf("  rest %4.0f ms\n", framesToMs(rest));
        else
            std::printf("  (the next note may follow at once)\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const bool timing = !std::strcmp(argv[1], "--timing");
    const char* outPath = argv[1];
    const std::string text = argv[2];
    double pitch = 120.0, noteMs = 380.0, gapMs = 150.0, releaseMs = 250.0;
    int speed = 3;
    bool flat = false;
    const char* imagePath = nullptr;
    std::vector<double> noteList;
    for (int i = 3; i < argc; i += 2) {
        if (!std::strcmp(argv[i], "--flat")) {
            flat = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) return usage();
        if (!std::strcmp(argv[i], "--image")) {
            imagePath = argv[i + 1];
            continue;
        }
        if (!std::strcmp(argv[i], "--notes")) {
            const char* p = argv[i + 1];
            for (;;) {
                char* end = nullptr;
                const double v = std::strtod(p, &end);
                if (end == p || !(v > 0.0) || (*end != ',' && *end != '\0')) {
                    std::fprintf(stderr, "speech-sing: bad value '%s' for --notes (lengths in ms, comma-separated)\n",
                                 argv[i + 1]);
                    return 2;
                }
                noteList.push_back(v);
                if (*end == '\0') break;
                p = end + 1;
            }
            continue;
        }
        char* end = nullptr;
        const double v = std::strtod(argv[i + 1], &end);
        if (*end != '\0' || !(v > 0.0)) {
            std::fprintf(stderr, "speech-sing: bad value '%s' for %s\n", argv[i + 1], argv[i]);
            return 2;
        }
        if (!std::strcmp(argv[i], "--speed")) {
            if (v != std::floor(v) || v > kMaxSpeed) {
                std::fprintf(stderr, "speech-sing: --speed takes a whole number from 1 to %d\n", kMaxSpeed);
                return 2;
            }
            speed = int(v);
        } else if (!std::strcmp(argv[i], "--pitch")) pitch = v;
        else if (!std::strcmp(argv[i], "--note")) noteMs = v;
        else if (!std::strcmp(argv[i], "--gap")) gapMs = v;
        else if (!std::strcmp(argv[i], "--release")) releaseMs = v;
        else {
            std::fprintf(stderr, "speech-sing: unknown option %s\n", argv[i]);
            return 2;
        }
    }

    if (timing) return printTiming(text, speed);

    auto speech = makeSinger(text, speed);

    int notes = 0;
    for (char c : text) notes += c == '!';
    auto msToFrames = [](double ms) { return std::max(1, int(ms * kSongRate / 1000.0 / kFrame)); };
    const int gapFrames = msToFrames(gapMs);
    const double releaseFactor = std::exp(-1.0 / (releaseMs * kSongRate / 1000.0 / 4.0));
    const double fall = 0.15 / std::max(1, notes);

    // A note-on that comes before the reader holds at its "!" would not be
    // remembered, so each note waits for that hold (and says so); a note-off
    // that came too early is repeated.
    std::vector<float> out;
    std::vector<float> buf(2 * kFrame);
    double phase = 0.0, level = 0.0, f0 = pitch;
    int played = 0, framesToNextEvent = kSongRate / 5 / kFrame, late = 0;
    bool gate = false;
    struct NoteEvent {
        int frame;
        bool on;
        double pitch;
    };
    std::vector<NoteEvent> events;
    int frameIndex = 0;
    int tailFrames = kSongRate / 2 / kFrame;
    while (tailFrames > 0) {
        if (gate && --framesToNextEvent <= 0) {
            speech->noteOff();
            events.push_back({frameIndex, false, f0});
            gate = false;
            framesToNextEvent = gapFrames;
        } else if (!gate && played < notes && --framesToNextEvent <= 0) {
            if (speech->waitNoteOff) {
                // The note ended before the reader reached its "_".
                speech->noteOff();
                events.push_back({frameIndex, false, f0});
                ++late;
            } else if (speech->waitNoteOn) {
                speech->noteOn();
                gate = true;
                ++played;
                if (!flat) f0 = pitch * (1.0 - fall * played);
                events.push_back({frameIndex, true, f0});
                framesToNextEvent = msToFrames(size_t(played) <= noteList.size() ? noteList[played - 1] : noteMs);
            } else {
                ++late;
            }
        } else if (!gate && played == notes) {
            --tailFrames;
        }
        speech->update();
        for (int j = 0; j < kFrame; ++j) {
            level = gate ? std::min(1.0, level + 1.0 / 220.0) : level * releaseFactor;
            buf[2 * j] = buf[2 * j + 1] = float(level) * bandLimitedSaw(phase, f0);
            phase += f0 / kSongRate;
            if (phase >= 1.0) phase -= 1.0;
        }
        speech->render(buf.data(), kFrame);
        for (int j = 0; j < kFrame; ++j) out.push_back(buf[2 * j]);
        ++frameIndex;
    }
    if (late > 0)
        std::printf("speech-sing: notes waited %.0f ms in all for the reader to reach its markers\n",
                    late * kFrame * 1000.0 / kSongRate);

    if (imagePath) {
        // One tick per control frame: 371519 us per quarter note at 128 ticks
        // per quarter is 127.99997 samples per tick, so each tick's events
        // come just before the frame boundary they belong to.
        ImageWriter w;
        w.ticksPerQuarter = 128;
        w.addTempo(0, 371519);
        w.addProgram(15, 0, 0);
        w.addController(15, 0, kSpeechTextController, uint8_t(kSpeechSpeedValueBase + speed));
        int key = 0;
        for (const NoteEvent& e : events) {
            if (e.on) {
                key = int(std::lround(69.0 + 12.0 * std::log2(e.pitch / 440.0)));
                w.addNote(15, uint32_t(e.frame), uint8_t(key), 100);
            } else {
                w.addNote(15, uint32_t(e.frame), uint8_t(key), 0);
            }
        }
        w.endTick = uint32_t(frameIndex);
        PatchBytes saw;
        saw.voice = {64, 64, 1, 0, 64, 64, 127, 128};  // pan, transpose, osc 1: rising saw at full level
        saw.voice[32] = 0;    // envelope 1: instant attack,
        saw.voice[34] = 128;  // full sustain,
        saw.voice[35] = 64;   // held while the key is down,
        saw.voice[36] = 48;   // a release of about a fifth of a second
        saw.voice[37] = 128;
        saw.channel[0] = 128;  // channel level; chorus off
        saw.channel[9] = 64;
        saw.channel[10] = 64;
        w.patchBank = buildPatchBank({saw});
        w.texts = {text};
        const std::vector<uint8_t> image = w.write();
        FILE* f = std::fopen(imagePath, "wb");
        if (!f || std::fwrite(image.data(), 1, image.size(), f) != image.size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "speech-sing: cannot write %s\n", imagePath);
            std::remove(imagePath);
            return 1;
        }
    }

    float peak = 0.0f;
    for (float v : out) peak = std::max(peak, std::fabs(v));
    if (peak > 0.0f)
        for (float& v : out) v *= 0.9f / peak;

    SF_INFO info = {};
    info.samplerate = kSongRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(outPath, SFM_WRITE, &info);
    if (!file) {
        std::fprintf(stderr, "speech-sing: cannot write %s: %s\n", outPath, sf_strerror(nullptr));
        return 1;
    }
    const sf_count_t written = sf_writef_float(file, out.data(), sf_count_t(out.size()));
    sf_close(file);
    if (written != sf_count_t(out.size())) {
        std::fprintf(stderr, "speech-sing: short write to %s\n", outPath);
        std::remove(outPath);
        return 1;
    }
    std::printf("%s: %.2f s, peak before scaling %.3f\n", outPath, double(out.size()) / kSongRate, double(peak));
    return 0;
}
