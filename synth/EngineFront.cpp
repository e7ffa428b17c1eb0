/*
 * Guards the engine with private copies: each setter checks its input in full, copies it into
 * buffers this front owns, then points the engine at those copies, so the caller's memory may go
 * once the call returns. Channel messages wait in a fixed array, each as a tiny event stream of
 * its own. Both render calls go through one routine that cuts the output at the messages' offsets
 * and feeds each stream to the engine between the pieces. Copying a front moves every pointer into
 * the other's buffers over to its own.
 */
#include "synth/EngineFront.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr uint8_t kFirstStatus = 0x80;
constexpr uint8_t kFirstSystemStatus = 0xF0;
}  // namespace

EngineFront::EngineFront()
    : engine(std::make_unique<SynthEngine>()),
      bankBytes(std::make_unique_for_overwrite<uint8_t[]>(kMaxPatchBank)),
      textBytes(std::make_unique_for_overwrite<char[]>(size_t(kSpeechTextSlots) * kTextCapacity)) {
    // Filled before open, whose reset hands this block to the engine.
    std::copy(std::begin(kNeutralGlobalBlock), std::end(kNeutralGlobalBlock), globalBlock);
    static_cast<void>(open(kDefaultSampleRate));
}

EngineResult EngineFront::open(int32_t sampleRate) {
    if (!sampleRateFits(sampleRate)) return EngineResult::RateUnsupported;
    // Stored before reset, which reads the rate back from the engine.
    engine->sampleRate = sampleRate;
    reset();
    return EngineResult::Ok;
}

void EngineFront::reset() {
    pendingCount = 0;
    // The rate was checked when it was set.
    static_cast<void>(engine->init(bankLength > 0 ? bankBytes.get() : nullptr, engine->sampleRate));
    // Handed over after init, so that the engine starts from this front's copies whatever init
    // left there.
    engine->setGlobalParams(globalBlock);
    engine->speech.setTexts(texts);
}

EngineResult EngineFront::setBank(const uint8_t* bank, size_t size) {
    if (size > kMaxPatchBank) return EngineResult::BankTooLarge;
    // Too short for one offset entry: no programs, whatever the bytes.
    if (size < 4) size = 0;
    // Both refusals come before the copy, so a refused bank leaves the one now playing intact.
    if (size > 0 && !Patch::bankFits(bank, size)) return EngineResult::BankDamaged;
    std::copy(bank, bank + size, bankBytes.get());
    bankLength = size;
    engine->setBank(size > 0 ? bankBytes.get() : nullptr);
    return EngineResult::Ok;
}

EngineResult EngineFront::setPatchByte(int program, int index, uint8_t value) {
    if (program < 0 || uint32_t(program) >= engine->programCount) return EngineResult::NoSuchProgram;
    uint8_t* bank = bankBytes.get();
    // Patch::find's result is turned into an offset and applied to the writable bank pointer.
    uint8_t* patch = bank + (Patch::find(bank, engine->programCount, program) - bank);
    // The patch's length follows from its route count. That byte stays fixed because a larger
    // count would stretch the patch over bytes setBank never checked as part of it.
    const int length = Patch::kRoutesOffset + Patch::kRouteSize * patch[Patch::kRouteCountOffset];
    if (index < 0 || index >= length || index == Patch::kRouteCountOffset) return EngineResult::NoSuchPatchByte;
    patch[index] = value;
    return EngineResult::Ok;
}

void EngineFront::setGlobals(const uint8_t* block) {
    std::copy(block, block + kGlobalParamCount, globalBlock);
    engine->setGlobalParams(globalBlock);
}

bool EngineFront::fitsText(const char* text) {
    // The closing NUL must lie within the capacity: 8191 characters pass, 8192 do not. The search
    // ends at the first NUL, so a short text is not read beyond it.
    return text == nullptr || std::find(text, text + kTextCapacity, '\0') != text + kTextCapacity;
}

void EngineFront::copyText(int slot, const char* text) {
    if (text == nullptr) {
        texts[slot] = nullptr;
        return;
    }
    // Slots lie end to end, so slot 2 starts at byte 16384. The copy has no bound of its own:
    // callers pass only texts that fitsText accepted, here or in another front.
    char* copy = textBytes.get() + size_t(slot) * kTextCapacity;
    std::strcpy(copy, text);
    texts[slot] = copy;
}

EngineResult EngineFront::setTexts(const char* const* table) {
    // Every text is checked before the first is copied, so one long text cannot leave the table
    // half replaced.
    if (!std::all_of(table, table + kSpeechTextSlots, fitsText)) return EngineResult::TextTooLong;
    for (int i = 0; i < kSpeechTextSlots; ++i) copyText(i, table[i]);
    engine->speech.replaceTexts(texts);
    return EngineResult::Ok;
}

EngineResult EngineFront::setText(int slot, const char* text) {
    if (slot < 0 || slot >= kSpeechTextSlots || !fitsText(text)) return EngineResult::TextTooLong;
    copyText(slot, text);
    engine->speech.replaceTexts(texts);
    return EngineResult::Ok;
}

EngineResult EngineFront::queueMessage(uint32_t offset, uint8_t status, uint8_t data1, uint8_t data2) {
    if (status < kFirstStatus || status >= kFirstSystemStatus) return EngineResult::NotAChannelMessage;
    const int length = messageDataBytes(status);
    // The second data byte counts only where the message has one: a program change passes with any
    // data2.
    if (data1 >= kFirstStatus || (length == 2 && data2 >= kFirstStatus)) return EngineResult::NotAChannelMessage;
    if (pendingCount == kMaxPendingMessages) return EngineResult::QueueFull;
    Message& m = pending[pendingCount++];
    m.offset = offset;
    m.bytes[0] = status;
    m.bytes[1] = data1;
    // The four bytes form a complete stream for processEvents. Program change 5 on channel 3
    // becomes C3 05 FD FD, a note-on 90 3C 64 FD.
    m.bytes[2] = length == 2 ? data2 : kEndOfStream;
    m.bytes[3] = kEndOfStream;
    return EngineResult::Ok;
}

void EngineFront::processStream(const uint8_t* stream) { engine->processEvents(stream); }

void EngineFront::applyPending(uint32_t count, float* out, float* right) {
    // Renders [from, to) of the call into the caller's buffers.
    auto renderPiece = [&](uint32_t from, uint32_t to) {
        if (to == from) return;
        // Interleaved output takes two floats a sample, so sample 50 starts at float 100; planar
        // output takes one in each buffer.
        if (right == nullptr) engine->render(out + 2 * size_t(from), to - from, nullptr, 0);
        else engine->render(out + from, to - from, right + from, 0);
    };
    uint32_t done = 0;
    for (int i = 0; i < pendingCount; ++i) {
        // With count 128, offsets 50, 30 and 500 become 50, 50 and 128. done never exceeds count,
        // which keeps the clamp's bounds in order.
        const uint32_t at = std::clamp(pending[i].offset, done, count);
        renderPiece(done, at);
        done = at;
        engine->processEvents(pending[i].bytes);
    }
    // Even a call with count 0 applies and drops everything queued.
    pendingCount = 0;
    renderPiece(done, count);
}

void EngineFront::render(float* interleaved, uint32_t count) { applyPending(count, interleaved, nullptr); }

void EngineFront::renderPlanar(float* left, float* right, uint32_t count) { applyPending(count, left, right); }

bool EngineFront::renderFrames(float* interleaved, int frames, const FrameEvent* events, int eventCount) {
    return engine->renderFrames(interleaved, frames, events, eventCount);
}

void EngineFront::copyFrom(const EngineFront& other) {
    engine->copyFrom(*other.engine);
    std::copy(other.bankBytes.get(), other.bankBytes.get() + other.bankLength, bankBytes.get());
    bankLength = other.bankLength;
    // Must follow the engine's copy, so that the engine reads this front's bank and not the
    // other's.
    engine->setBank(bankLength > 0 ? bankBytes.get() : nullptr);
    std::copy(std::begin(other.globalBlock), std::end(other.globalBlock), globalBlock);
    for (int i = 0; i < kSpeechTextSlots; ++i) copyText(i, other.texts[i]);
    // The copied speech reader points into other's texts: the same places in
    // this front's copies.
    const uintptr_t otherBase = reinterpret_cast<uintptr_t>(other.textBytes.get());
    const uintptr_t textRoom = uintptr_t(kSpeechTextSlots) * kTextCapacity;
    auto rebase = [&](const char*& p) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(p);
        // The first test keeps the subtraction from wrapping; null and pointers outside the
        // other's texts stay as they are. A reader at byte 10000, which is byte 1808 of slot 1,
        // lands on the same byte here.
        if (at >= otherBase && at - otherBase < textRoom) p = textBytes.get() + (at - otherBase);
    };
    SpeechSynth& speech = engine->speech;
    for (const char*& text : speech.texts) rebase(text);
    rebase(speech.textStart);
    rebase(speech.textPos);
    std::copy(other.pending, other.pending + other.pendingCount, pending);
    pendingCount = other.pendingCount;
}

void EngineFront::fixSeeds(uint32_t seed) { engine->seeds.setFixed(seed); }

void EngineFront::freeSeeds() { engine->seeds.setFreeRunning(); }

void EngineFront::setHeardChannels(uint32_t mask) { engine->channelMask = mask & kAllChannels; }

void EngineFront::setWorkSplit(const WorkSplit& split) {
    engine->workSplit = split;
    // Allocated once and kept: going back to one thread only takes the pointer from the engine.
    if (split.width > 1 && !stages) stages = std::make_unique_for_overwrite<FrameStages>();
    engine->frameStages = split.width > 1 ? stages.get() : nullptr;
}
