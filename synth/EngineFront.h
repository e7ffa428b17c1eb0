// The engine's front: the one way hosts, the song player and the tools set
// the synthesizer up and drive it. It holds its own copies of the patch bank,
// the global parameter block and the texts, takes channel messages with a
// sample offset inside the next render call, and renders any number of
// stereo samples, planar or interleaved.
//
// Events take effect at the next control-frame boundary, as every event of
// the engine does: the engine renders whole frames (128 samples at 44100 Hz)
// and hands them out in pieces, so a note-on at offset 50 of a frame is first
// heard at that frame's end, 78 samples later.
//
// Threads: nothing here locks. One thread at a time calls the front: the
// thread that renders, or any other while the owner keeps the renderer out.
// Entry points marked "audio thread" never allocate, lock or block; the
// others are marked "setup" and may run long (open and reset clear about
// 600 KB of delay lines).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "synth/EngineResult.h"
#include "synth/FrameStages.h"
#include "synth/SynthEngine.h"

class EngineFront {
public:
    static constexpr int32_t kDefaultSampleRate = kSongRate;
    static constexpr size_t kTextCapacity = 8192;  // bytes of one text, its closing NUL included
    static constexpr int kMaxPendingMessages = 1024;

    // Setup: allocates the engine and room for its copies, and opens it at
    // 44100 Hz with no programs (every note silent), the neutral global block,
    // no texts, free-running seeds and every channel heard.
    EngineFront();
    EngineFront(const EngineFront&) = delete;
    EngineFront& operator=(const EngineFront&) = delete;

    // Setup: runs the engine at another rate from a reset (see reset).
    // Refuses a rate below 1 Hz or one whose control frame does not fit the
    // frame buffers (above about 96 kHz); then nothing changes.
    EngineResult open(int32_t sampleRate);
    // Setup: rewinds the engine to its state after open, on the bank, global
    // block and texts it holds now; messages not yet rendered are dropped.
    // A fixed seed starts its sequence again, so a second run repeats the first.
    void reset();

    // Audio thread (copies at most kMaxPatchBank bytes): plays from a copy of
    // this bank from the next frame on; sounding voices keep sounding with
    // their program's new patch. A bank shorter than one offset entry holds
    // no program. Refuses a bank larger than kMaxPatchBank or one in which a
    // program would read past its end.
    EngineResult setBank(const uint8_t* bank, size_t size);
    // Audio thread: one parameter byte of one program's patch, heard from the
    // next frame on. index is a patch byte: 0 to 58 voice, 59 to 83 channel,
    // 84 polyphony, then the route bytes from 86 on; the route count (85)
    // cannot change. Programs whose offset entries name one patch share it.
    EngineResult setPatchByte(int program, int index, uint8_t value);
    // Audio thread: the 22 bytes of the global block, copied and applied.
    void setGlobals(const uint8_t* block);
    // Audio thread: copies of the 64 texts channel 15 sings (a null entry is
    // an empty text). The text being sung goes on from the same place in the
    // new text of its slot (or from that text's end). Refuses a text of
    // kTextCapacity bytes or more.
    EngineResult setTexts(const char* const* table);
    EngineResult setText(int slot, const char* text);

    // Audio thread: a channel message (note off 0x8n, note on 0x9n, key
    // pressure 0xAn, controller 0xBn with all sound off at 120, program 0xCn,
    // channel pressure 0xDn, pitch bend 0xEn) applied once offset samples of
    // the next render call have been rendered; data bytes the message does not
    // have are ignored. Messages are applied in the order queued; an offset
    // before an earlier message's or past the call's count is moved to it.
    // Refuses system and data bytes as status, a data byte of 0x80 or more,
    // and a message beyond the kMaxPendingMessages of one call.
    EngineResult queueMessage(uint32_t offset, uint8_t status, uint8_t data1, uint8_t data2);
    // Audio thread: the song player's own event stream (status bytes 0x80 to
    // 0xEF with running status, ended by 0xFD), applied at once.
    void processStream(const uint8_t* stream);

    // Audio thread: count stereo samples, left and right interleaved, or
    // stored into two planar buffers. Applies the queued messages on the way.
    void render(float* interleaved, uint32_t count);
    void renderPlanar(float* left, float* right, uint32_t count);
    // Audio thread: whole control frames from a frame boundary, with the song
    // player's streams at the frames they name (SynthEngine::renderFrames);
    // no message may be queued. False: the engine's state is lost, and the
    // caller starts again from a copy it trusts.
    bool renderFrames(float* interleaved, int frames, const FrameEvent* events, int eventCount);

    // Setup (neither front rendering): makes this front an exact copy of
    // other, its copies and queued messages included, which goes on to sound
    // the same sample for sample.
    void copyFrom(const EngineFront& other);

    // Setup: the seeds of the noise and sample-and-hold generators, drawn at
    // the next open or reset: fixed to one value for a reproducible render,
    // or free-running (the default).
    void fixSeeds(uint32_t seed);
    void freeSeeds();
    // Audio thread: bit c set, channel c is heard; a muted channel still runs.
    void setHeardChannels(uint32_t mask);
    // Setup: the front end's threads for the pieces of each frame (WorkSplit.h);
    // the output is the same with any split or none. A split of more than one
    // thread also takes the memory for renderFrames' stages (FrameStages.h).
    void setWorkSplit(const WorkSplit& split);

    // Any thread that may call the front: what it holds.
    int32_t sampleRate() const { return core().sampleRate; }
    int32_t frameLength() const { return core().getFrameLength(); }
    const uint8_t* bank() const { return bankBytes.get(); }
    size_t bankSize() const { return bankLength; }
    const uint8_t* globals() const { return globalBlock; }
    const char* text(int slot) const { return texts[slot]; }
    // The engine itself, for queries and inspection.
    const SynthEngine& core() const { return *engine; }

private:
    struct Message {
        uint32_t offset;
        uint8_t bytes[4];  // status, data, then the end of stream where the data stop
    };

    void applyPending(uint32_t count, float* out, float* right);
    static bool fitsText(const char* text);
    void copyText(int slot, const char* text);

    std::unique_ptr<SynthEngine> engine;
    std::unique_ptr<FrameStages> stages;
    std::unique_ptr<uint8_t[]> bankBytes;
    size_t bankLength = 0;
    uint8_t globalBlock[kGlobalParamCount] = {};
    std::unique_ptr<char[]> textBytes;  // kSpeechTextSlots slots of kTextCapacity bytes
    const char* texts[kSpeechTextSlots] = {};
    Message pending[kMaxPendingMessages] = {};
    int pendingCount = 0;
};
