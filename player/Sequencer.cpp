// The sequencer: walks the event arrays in tick order and writes each tick's
// events as one event stream, channel by channel in a fixed order.
#include <cstring>

#include "player/SongPlayer.h"

namespace {

constexpr uint8_t kNoStatus = 0;
constexpr uint8_t kProgramStatus = 0xC0;
constexpr uint8_t kControllerStatus = 0xB0;
constexpr uint8_t kBendStatus = 0xE0;
constexpr uint8_t kNoteStatus = 0x90;

}  // namespace

void SongPlayer::reset() {
    nextEventTick = kNoEvent;
    currentTick = 0;
    tempoIndex = 0;
    if (table.tempoCount > 0) {
        tempoTick = timeDelta(table.tempoTrack, table.tempoCount, 0);
        nextEventTick = tempoTick;
    }
    for (int c = 0; c < kTrackChannels; ++c) {
        if (table.arrays[c][kNotes].count == 0) continue;
        for (int k = 0; k < kArraysPerChannel; ++k) {
            TrackCursor& cursor = cursors[c][k];
            const EventArray& array = table.arrays[c][k];
            cursor = TrackCursor{};
            if (array.count == 0) continue;
            cursor.tick = timeDelta(array.data, array.count, 0);
            if (cursor.tick < nextEventTick) nextEventTick = cursor.tick;
        }
    }
    tempoFactor = kDefaultTempoFactor;
    timeSignature[0] = 4;
    timeSignature[1] = 4;
    timeSignature[2] = 8;
    remainder = 0;
    loadSong();
    engine.reset();
}

void SongPlayer::loadSong() {
    // The engine copies what it plays. It refuses what would make it read out
    // of bounds, which only an unchecked image holds: a damaged bank plays as
    // none, a text without its end as an empty one.
    if (engine.setBank(table.patchBank, table.patchBankSize) != EngineResult::Ok)
        static_cast<void>(engine.setBank(nullptr, 0));
    engine.setGlobals(table.globalBlock);
    if (engine.setTexts(table.texts) != EngineResult::Ok) {
        const char* none[kSpeechTextSlots] = {};
        static_cast<void>(engine.setTexts(none));
    }
}

void SongPlayer::writeEvent(uint8_t status, const uint8_t* data, int length, uint8_t& lastStatus) {
    // An event that would leave no room for the closing FD is dropped: the
    // stream never runs past its buffer. Checked images never come near it.
    const uint32_t needed = uint32_t(length) + (status != lastStatus ? 1u : 0u);
    if (streamLength + needed + 1 > uint32_t(kStreamBufferSize)) return;
    if (status != lastStatus) {
        stream[streamLength++] = status;
        lastStatus = status;
    }
    for (int i = 0; i < length; ++i) stream[streamLength++] = data[i];
}

void SongPlayer::tick() {
    if (!playing.load(std::memory_order_relaxed)) return;
    currentTick = nextEventTick;
    nextEventTick = kNoEvent;
    streamLength = 0;
    uint8_t lastStatus = kNoStatus;

    const uint32_t tempoCount = table.tempoCount;
    if (tempoIndex < tempoCount) {
        if (tempoTick == currentTick) {
            const uint8_t* track = table.tempoTrack;
            tempoFactor = tempoAt(track, tempoCount, tempoIndex) * kTempoScale;
            for (int k = 0; k < 3; ++k) timeSignature[k] = timeSignatureAt(track, tempoCount, tempoIndex, k);
            ++tempoIndex;
            if (tempoIndex < tempoCount) tempoTick = currentTick + timeDelta(track, tempoCount, tempoIndex);
        }
        if (tempoIndex < tempoCount) nextEventTick = tempoTick;
    }

    for (int c = 0; c < kTrackChannels; ++c) {
        if (table.arrays[c][kNotes].count == 0) continue;
        // Advances a cursor past its event and returns the event's value sums.
        auto take = [&](int k, int values) {
            TrackCursor& cursor = cursors[c][k];
            const EventArray& array = table.arrays[c][k];
            const uint32_t n = array.count;
            for (int j = 0; j < values; ++j)
                cursor.sum[j] = uint8_t(cursor.sum[j] + eventValue(array.data, n, cursor.index, j));
            ++cursor.index;
            if (cursor.index < n) cursor.tick = currentTick + timeDelta(array.data, n, cursor.index);
        };
        auto due = [&](int k) {
            const TrackCursor& cursor = cursors[c][k];
            return cursor.index < table.arrays[c][k].count && cursor.tick == currentTick;
        };
        auto noteNext = [&](int k) {
            const TrackCursor& cursor = cursors[c][k];
            if (cursor.index < table.arrays[c][k].count && cursor.tick < nextEventTick)
                nextEventTick = cursor.tick;
        };

        if (due(kPrograms)) {
            take(kPrograms, 1);
            writeEvent(uint8_t(kProgramStatus + c), cursors[c][kPrograms].sum, 1, lastStatus);
        }
        noteNext(kPrograms);
        for (int k = 1; k <= 7; ++k) {
            const int array = kController1 + k - 1;
            if (due(array)) {
                take(array, 1);
                const uint8_t data[2] = {uint8_t(k), cursors[c][array].sum[0]};
                writeEvent(uint8_t(kControllerStatus + c), data, 2, lastStatus);
            }
            noteNext(array);
        }
        if (due(kBends)) {
            take(kBends, 2);
            writeEvent(uint8_t(kBendStatus + c), cursors[c][kBends].sum, 2, lastStatus);
        }
        noteNext(kBends);
        while (due(kNotes)) {
            take(kNotes, 2);
            writeEvent(uint8_t(kNoteStatus + c), cursors[c][kNotes].sum, 2, lastStatus);
        }
        noteNext(kNotes);
    }

    stream[streamLength++] = kEndOfStream;
    if (collector) collector->add(stream, streamLength, samplePosition);
    else engine.processStream(stream);
    if (tickObserver) tickObserver(tickObserverContext, *this);
    if (nextEventTick == kNoEvent) playing.store(0);
}
