#include "audio/AudioStream.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "player/SampleConversion.h"

namespace {

constexpr int32_t kInitialPosition = -int32_t(kRingBytes);

}  // namespace

bool AudioStream::open(SampleSource source, void* context) {
    close();
    source_ = source;
    context_ = context;
    stop_.store(0);
    playCursor_ = 0;
    writePos_ = 0;
    wakeEvent_.reset();
    samples_.fill(0.0f);
    gain_.store(0.0f);

    if (!backend_.create(kRingBytes)) {
        close();
        return false;
    }
    created_ = true;

    SoundRegions whole;
    if (backend_.lock(0, kRingBytes, whole) != SoundResult::ok) {
        close();
        return false;
    }
    std::fill_n(whole.first, whole.firstBytes, uint8_t(0));
    if (whole.second) std::fill_n(whole.second, whole.secondBytes, uint8_t(0));
    if (!backend_.unlock(whole)) {
        close();
        return false;
    }

    bytesHandedOut_ = uint32_t(kInitialPosition);
    lastPosition_ = kInitialPosition;

    if (!backend_.play()) {
        close();
        return false;
    }
    gain_.store(32768.0f);
    if (mode_ == FeederMode::thread) feeder_ = std::thread(&AudioStream::feederLoop, this);
    return true;
}

void AudioStream::close() {
    stop_.store(1);
    // The feeder bounds its own retries, so waiting for it always ends; it is
    // never left running over a released buffer.
    if (feeder_.joinable()) {
        wake();
        feeder_.join();
    }
    if (created_) backend_.release();
    created_ = false;
}

void AudioStream::wake() { wakeEvent_.signal(); }

int32_t AudioStream::position() {
    std::lock_guard<std::mutex> guard(lock_);
    uint32_t cursor = 0;
    if (!created_ || backend_.playCursor(cursor) != SoundResult::ok) return lastPosition_;
    const uint32_t ahead = (cursor - writePos_) % kRingBytes;
    // Read as signed: the count wraps modulo 2^32 after hours of play.
    if (ahead < kBehindBytes) lastPosition_ = int32_t(bytesHandedOut_ + ahead);
    return lastPosition_;
}

void AudioStream::feederLoop() {
    raisePriority();
    while (stop_.load() == 0) {
        wakeEvent_.wait(kPassWaitMs);
        if (feedPass() == PassResult::gaveUp) return;
    }
}

PassResult AudioStream::feedPass() {
    SoundRegions regions;
    std::lock_guard<std::mutex> guard(lock_);
    int restores = 0;
    bool skipped = false;
    uint32_t bytes = 0;
    for (;;) {
        SoundResult read = backend_.playCursor(playCursor_);
        while (read == SoundResult::bufferLost) {
            if (++restores > kMaxRestores || !backend_.restore()) return PassResult::gaveUp;
            read = backend_.playCursor(playCursor_);
        }
        if (read != SoundResult::ok) return skipped ? PassResult::skipped : PassResult::idle;

        const uint32_t rounded = playCursor_ & ~(kCursorGranule - 1) & (kRingBytes - 1);
        bytes = (rounded - writePos_) % kRingBytes;
        if (bytes == 0) return skipped ? PassResult::skipped : PassResult::idle;
        bytesHandedOut_ += bytes;

        const uint32_t from = writePos_;
        writePos_ = rounded;
        regions = SoundRegions{};
        const SoundResult locked = backend_.lock(from, bytes, regions);
        if (locked == SoundResult::ok) break;
        if (locked == SoundResult::failed) {
            // The source still runs so that the song keeps its pace; its
            // samples are dropped.
            regions = SoundRegions{};
            break;
        }
        // Lost: the stretch is skipped, and the restored buffer plays whatever
        // it holds there; the cursor is read afresh.
        if (++restores > kMaxRestores || !backend_.restore()) return PassResult::gaveUp;
        skipped = true;
    }

    source_(context_, samples_.data(), bytes / kBytesPerFrame);
    convertInto(regions);
    backend_.unlock(regions);
    return PassResult::rendered;
}

void AudioStream::convertInto(const SoundRegions& regions) {
    const float gain = gain_.load(std::memory_order_relaxed);
    const float* in = samples_.data();
    auto convertRegion = [&](uint8_t* out, uint32_t regionBytes) {
        if (!out) return;
        const uint32_t count = regionBytes / 2;
        // A region starts on a whole frame of the ring, so on a 16-bit sample.
        convertSamples(in, reinterpret_cast<int16_t*>(out), count, gain);
        in += count;
    };
    convertRegion(regions.first, regions.firstBytes);
    convertRegion(regions.second, regions.secondBytes);
}

// Real-time scheduling where the system grants it, else the best niceness it
// allows, else none: the feeder plays on at whatever priority it has.
void AudioStream::raisePriority() {
    sched_param param{};
    const int top = sched_get_priority_max(SCHED_FIFO);
    rlimit limit{};
    int allowed = top;
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && geteuid() != 0)
        allowed = std::min(top, int(limit.rlim_cur));
    if (allowed > 0) {
        param.sched_priority = allowed;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return;
    }
    // Per-thread niceness on Linux: a thread id names just this thread.
    const id_t self = id_t(gettid());
    for (int nice = -20; nice < 0; ++nice)
        if (setpriority(PRIO_PROCESS, self, nice) == 0) return;
}
