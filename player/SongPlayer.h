// The song player: reads the song image, sequences its events tick by tick at
// their exact sample positions, and is the audio output's source of samples.
//
// Threads: open, play, stop and close on the window thread; render (and with
// it tick and the whole engine) only on the output's streaming thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "player/AudioOutput.h"
#include "player/TrackTable.h"
#include "synth/EngineFront.h"

constexpr int kStreamBufferSize = 4096;
constexpr uint32_t kNoEvent = 0xFFFFFFFFu;
// 500000 microseconds per quarter note (120 beats a minute) until the tempo
// track says otherwise, times kTempoScale.
constexpr uint32_t kDefaultTempoFactor = 500000u * kTempoScale;

// The ticks of a stretch of whole frames sequenced ahead of the engine: each
// tick's stream, copied, with the frame it acts at, as renderFrames takes
// them. Sized so that a stretch of a few hundred frames rarely fills it; a
// full one ends its stretch early.
struct SequencedFrames {
    static constexpr int kMostEvents = 1024;
    static constexpr uint32_t kBytes = 16 * kStreamBufferSize;

    uint64_t start = 0;    // the stretch's first sample, counted from play
    int32_t frameLength = 0;
    int32_t frames = 0;    // the stretch's length
    int eventCount = 0;    // every tick taken, in order
    int withinCount = 0;   // of those, the ones acting within the stretch; the rest act at the frame after it
    FrameEvent events[kMostEvents];
    uint32_t used = 0;
    uint8_t bytes[kBytes];

    // Room for one more tick's stream, however long.
    bool hasRoom() const { return eventCount < kMostEvents && used + kStreamBufferSize <= kBytes; }
    // A tick at sample position (counted from play) acts at the first frame
    // boundary at or after it.
    void add(const uint8_t* stream, uint32_t length, uint64_t position);
};

struct TrackCursor {
    uint32_t index = 0;
    uint32_t tick = 0;
    uint8_t sum[2] = {0, 0};  // running value sums: key and velocity, or bend bytes
};

struct SongPlayer {
    TrackTable table;

    // Sequencer.
    uint32_t currentTick = 0;
    uint32_t nextEventTick = kNoEvent;
    uint32_t tempoIndex = 0;
    uint32_t tempoTick = 0;
    uint32_t tempoFactor = kDefaultTempoFactor;  // microseconds per quarter note x kTempoScale
    uint8_t timeSignature[3] = {4, 4, 8};
    TrackCursor cursors[kTrackChannels][kArraysPerChannel];
    uint8_t stream[kStreamBufferSize];
    uint32_t streamLength = 0;  // bytes of the last tick's stream, FD included

    // Transport.
    std::atomic<int32_t> playing{0};
    std::atomic<int32_t> stopped{1};
    uint32_t samplesToNextEvent = 0;
    uint32_t remainder = 0;
    uint64_t samplePosition = 0;  // frames rendered since play, for listings

    EngineFront engine;
    AudioOutput* output = nullptr;

    // Called after every tick's stream has been handed to the engine; the
    // event listing uses it. Null in the player.
    void (*tickObserver)(void* context, const SongPlayer& player) = nullptr;
    void* tickObserverContext = nullptr;

    // Reads a trusted image in place; false when a section size is out of range.
    bool parse(const uint8_t* image);
    void reset();
    void tick();

    // Makes this player an exact copy of other's song, position and sound,
    // reading the same image; without an output or a tick observer. Neither
    // player may be rendering meanwhile.
    void copyFrom(const SongPlayer& other);
    // Runs the transport up to frame (counted from play) without making any
    // sound: every tick at or before it is sent to the engine, whose voices
    // and effects stand still. Only a player that makes no sound of its own
    // (a sequencer walk) has any use for it.
    void skipTo(uint64_t frame);

    // Takes over other's song (its image, its sequencer position and the
    // song's patches, global parameters and texts) while keeping the sound
    // this player is making: a song edited while it plays goes on from here.
    void adoptSong(const SongPlayer& other);

    void open(const uint8_t* image, AudioOutput* audioOutput);
    void play();
    void stop();
    void close();
    // Fills count interleaved stereo frames.
    int render(float* out, uint32_t count);
    // Fills up to count frames and returns how many: those up to the last
    // event position within them, so that the engine's calls break only
    // where events come between them anyway; all count where the stretch to
    // the next event is longer (or no event is left).
    uint32_t renderToEvent(float* out, uint32_t count);
    // From a frame boundary, runs the transport over up to frames whole
    // frames as render would play them, but without the engine: each tick's
    // stream goes into into. Returns the frames sequenced, fewer when into
    // fills up. The engine then renders them with into's events within them
    // (SynthEngine::renderFrames), and finishFrames hands it the rest. Only
    // for a player that plays or has played to its end, never stopped.
    int32_t sequenceFrames(int32_t frames, SequencedFrames& into);
    // After the engine has rendered them: the streams of the ticks that act
    // at the frame after the stretch, and of those a full collector left.
    void finishFrames(const SequencedFrames& done);
    static int renderSource(void* context, float* out, uint32_t count);

private:
    SequencedFrames* collector = nullptr;  // where tick() puts its stream, while sequencing ahead

    void writeEvent(uint8_t status, const uint8_t* data, int length, uint8_t& lastStatus);
    uint32_t distanceToNextEvent();
    // Without out, only the transport moves: the samples are the engine's
    // to render later.
    void playTowardEvent(float* out, uint32_t n);
    // count samples of the transport as render plays them, without the
    // engine's sound, each tick's stream into into (to the engine when null).
    // Returns count, or the position of the first tick that into had no
    // room for, where it stopped short.
    uint32_t sequence(uint32_t count, SequencedFrames* into);
    // The song, its position and the transport's state, taken from other.
    void copySequencer(const SongPlayer& other);
    // The table's patches, global parameters and texts into the engine.
    void loadSong();
};
