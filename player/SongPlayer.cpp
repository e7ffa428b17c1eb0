// The player transport: open, play, stop, close, and the sample source that
// runs the engine in pieces ending exactly at the song's event positions.
#include "player/SongPlayer.h"

#include <algorithm>

void SongPlayer::open(const uint8_t* image, AudioOutput* audioOutput) {
    if (!parse(image)) {
        // A refused image leaves the table partly filled, perhaps without a
        // global block to read; it plays as an empty song instead: the first
        // tick ends it, and the engine stays silent.
        table = TrackTable{};
        table.globalBlock = kNeutralGlobalBlock;
    }
    reset();
    samplesToNextEvent = 0;
    playing.store(0);
    stopped.store(1);
    output = audioOutput;
    if (output) {
        output->open(&SongPlayer::renderSource, this);
        output->setVolume(1.0f);
    }
}

void SongPlayer::play() {
    playing.store(0);
    stopped.store(1);
    // The rewind runs under the output's lock, so that no render call that
    // began before the flags changed can overlap it.
    if (output) output->lock();
    reset();
    // A second play starts again from the beginning at once, not after the
    // rest of the interval the earlier playing left.
    samplesToNextEvent = 0;
    samplePosition = 0;
    if (output) output->unlock();
    stopped.store(0);
    playing.store(1);
}

void SongPlayer::stop() {
    playing.store(0);
    stopped.store(1);
}

void SongPlayer::close() {
    if (output) output->close();
}

void SongPlayer::copySequencer(const SongPlayer& other) {
    table = other.table;
    if (other.table.globalBlock == other.table.shortGlobalBlock) table.globalBlock = table.shortGlobalBlock;
    currentTick = other.currentTick;
    nextEventTick = other.nextEventTick;
    tempoIndex = other.tempoIndex;
    tempoTick = other.tempoTick;
    tempoFactor = other.tempoFactor;
    std::copy(std::begin(other.timeSignature), std::end(other.timeSignature), timeSignature);
    for (int c = 0; c < kTrackChannels; ++c)
        for (int k = 0; k < kArraysPerChannel; ++k) cursors[c][k] = other.cursors[c][k];
    playing.store(other.playing.load());
    stopped.store(other.stopped.load());
    samplesToNextEvent = other.samplesToNextEvent;
    remainder = other.remainder;
    samplePosition = other.samplePosition;
}

void SongPlayer::copyFrom(const SongPlayer& other) {
    copySequencer(other);
    std::copy(other.stream, other.stream + other.streamLength, stream);
    streamLength = other.streamLength;
    engine.copyFrom(other.engine);
    output = nullptr;
    tickObserver = nullptr;
    tickObserverContext = nullptr;
}

void SongPlayer::adoptSong(const SongPlayer& other) {
    copySequencer(other);
    loadSong();
}

void SongPlayer::skipTo(uint64_t frame) {
    while (playing.load() == 1 && stopped.load() == 0) {
        if (samplesToNextEvent > 0) {
            const uint64_t n = std::min<uint64_t>(samplesToNextEvent, frame - std::min(frame, samplePosition));
            samplesToNextEvent -= uint32_t(n);
            samplePosition += n;
            if (samplesToNextEvent > 0) return;
        }
        tick();
        samplesToNextEvent = playing.load() ? distanceToNextEvent() : kNoEvent;
    }
    if (samplePosition < frame) samplePosition = frame;
}

int SongPlayer::renderSource(void* context, float* out, uint32_t count) {
    return static_cast<SongPlayer*>(context)->render(out, count);
}

// n frames (at most those left before the next event), then the event's tick
// once they reach it.
void SongPlayer::playTowardEvent(float* out, uint32_t n) {
    if (n > 0) {
        if (out) engine.render(out, n);
        samplesToNextEvent -= n;
        samplePosition += n;
    }
    if (samplesToNextEvent == 0) {
        tick();
        samplesToNextEvent = playing.load() ? distanceToNextEvent() : kNoEvent;
    }
}

uint32_t SongPlayer::distanceToNextEvent() {
    const uint32_t delta = nextEventTick - currentTick;
    const uint64_t product = uint64_t(delta) * tempoFactor;
    uint32_t quotient = uint32_t(product / table.ticksDivisor);
    const uint32_t rem = uint32_t(product % table.ticksDivisor);
    const uint32_t before = remainder;
    remainder += rem;
    if (remainder < before) ++quotient;  // the accumulator wrapped past 2^32 - 1
    return quotient;
}

int SongPlayer::render(float* out, uint32_t count) {
    if (playing.load() == 1 && stopped.load() == 0) {
        if (count == 0) return 0;
        for (;;) {
            const uint32_t n = std::min(count, samplesToNextEvent);
            playTowardEvent(out, n);
            count -= n;
            out += 2 * size_t(n);
            if (count == 0) break;
        }
    } else if (stopped.load() == 1) {
        std::fill(out, out + 2 * size_t(count), 0.0f);
    } else {
        engine.render(out, count);
        samplePosition += count;
    }
    return 0;
}

uint32_t SongPlayer::renderToEvent(float* out, uint32_t count) {
    uint32_t done = 0;
    if (count > 0 && playing.load() == 1 && stopped.load() == 0) {
        // Whole stretches up to the next event while they fit.
        while (playing.load() == 1 && samplesToNextEvent <= count - done) {
            const uint32_t n = samplesToNextEvent;
            playTowardEvent(out + 2 * size_t(done), n);
            done += n;
        }
        if (done > 0 && playing.load() == 1) return done;
    }
    if (done < count) render(out + 2 * size_t(done), count - done);
    return count;
}

void SequencedFrames::add(const uint8_t* stream, uint32_t length, uint64_t position) {
    const uint64_t n = uint64_t(frameLength);
    uint8_t* copy = bytes + used;
    std::copy(stream, stream + length, copy);
    used += length;
    events[eventCount++] = {int32_t((position - start + n - 1) / n), copy};
}

uint32_t SongPlayer::sequence(uint32_t count, SequencedFrames* into) {
    if (playing.load() != 1 || stopped.load() != 0) {
        samplePosition += count;
        return count;
    }
    uint32_t done = 0;
    collector = into;
    // render's steps, with the ticks collected.
    while (done < count) {
        const uint32_t n = std::min(count - done, samplesToNextEvent);
        if (into && n == samplesToNextEvent && !into->hasRoom()) break;
        playTowardEvent(nullptr, n);
        done += n;
    }
    collector = nullptr;
    return done < count ? done + samplesToNextEvent : count;
}

int32_t SongPlayer::sequenceFrames(int32_t frames, SequencedFrames& into) {
    const uint32_t n = uint32_t(engine.frameLength());
    into.start = samplePosition;
    into.frameLength = int32_t(n);
    into.eventCount = 0;
    into.used = 0;
    // A tick that found no room acts from its frame on: the stretch ends
    // before that frame.
    const uint32_t reached = sequence(uint32_t(frames) * n, &into);
    into.frames = int32_t((reached + n - 1) / n);
    into.withinCount = 0;
    while (into.withinCount < into.eventCount && into.events[into.withinCount].frame < into.frames) ++into.withinCount;
    return into.frames;
}

void SongPlayer::finishFrames(const SequencedFrames& done) {
    for (int i = done.withinCount; i < done.eventCount; ++i) engine.processStream(done.events[i].stream);
    const uint64_t end = done.start + uint64_t(done.frames) * uint64_t(done.frameLength);
    if (samplePosition < end) sequence(uint32_t(end - samplePosition), nullptr);
}
