/*
 * Renders a song block by block for a sound output while another thread seeks, reloads it or
 * changes the channels heard. The output pulls from live_; a seek prepares spare_ without the
 * output's lock and holds the lock just to swap the two, so sound goes on meanwhile. A background
 * thread renders the same image from frame 0, leaving player copies for seeks and finally the end
 * frame in end_. A new image or channel mask makes those copies stale, so both stop that thread
 * first and restart it with an empty list. Position, end, peaks and flags cross between threads as
 * atomics.
 */
#include "tools/PlaySession.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "player/SampleConversion.h"
#include "tools/EndingSignals.h"
#include "tools/SongEnd.h"

namespace {

constexpr uint32_t kPiece = 4096;
constexpr float kFullScale = 32768.0f;

void renderSilently(SongPlayer& player, uint64_t frames) {
    float buffer[2 * kPiece];
    while (frames > 0) {
        const uint32_t n = uint32_t(std::min<uint64_t>(frames, kPiece));
        player.render(buffer, n);
        frames -= n;
    }
}

// The peak is kept as the bits of a float. A failed exchange loads the current value into seen, so
// the loop ends once value is stored or something at least as large is there.
void raisePeak(std::atomic<uint32_t>& bits, float value) {
    uint32_t seen = bits.load(std::memory_order_relaxed);
    while (std::bit_cast<float>(seen) < value &&
           !bits.compare_exchange_weak(seen, std::bit_cast<uint32_t>(value), std::memory_order_relaxed)) {
    }
}

void startPlayer(SongPlayer& player, const uint8_t* image, uint32_t seed, uint32_t mask) {
    player.engine.fixSeeds(seed);
    player.engine.setHeardChannels(mask);
    player.open(image, nullptr);
    player.play();
}

}  // namespace

PlaySession::PlaySession(std::vector<uint8_t> image, uint32_t seed, uint32_t channelMask, uint64_t snapshotFrames)
    : image_(std::make_shared<const std::vector<uint8_t>>(std::move(image))),
      seed_(seed),
      mask_(channelMask),
      snapshotFrames_(std::max<uint64_t>(snapshotFrames, 1)),
      live_(std::make_unique<SongPlayer>()),
      spare_(std::make_unique<SongPlayer>()) {
    liveImage_ = image_;
    // Walks the song with spare_, which is free here as no seek can have started yet.
    liveEnd_.lastEventFrame = findLastEvent();
    startPlayer(*live_, image_->data(), seed_, mask_);
    startAhead();
}

// The thread uses this object's members, and destroying a std::thread that is still joinable would
// end the program.
PlaySession::~PlaySession() { stopAhead(); }

void PlaySession::setOutputLock(void (*lock)(void*), void (*unlock)(void*), void* context) {
    lock_ = lock;
    unlock_ = unlock;
    lockContext_ = context;
}

int PlaySession::renderSource(void* context, float* out, uint32_t count) {
    return static_cast<PlaySession*>(context)->render(out, count);
}

int PlaySession::render(float* out, uint32_t count) {
    // Silence goes in first, so the early return for a paused or finished song still hands over a
    // filled buffer.
    std::fill(out, out + 2 * size_t(count), 0.0f);
    if (paused_.load() || finished_.load()) return 0;
    const uint64_t at = live_->samplePosition;
    live_->render(out, count);
    uint32_t n = liveEnd_.scan(*live_, out, count, at);
    // Once the renderer ahead has found the end, it holds also after a seek
    // into the song's tail, where the silence counted here starts afresh.
    const uint64_t end = end_.load();
    // Cuts the block at the known end: with end 10000 and a block of 4096 from 8192, n becomes
    // 1808. A block starting at or past the end gets 0.
    if (end != 0 && at + n >= end) n = uint32_t(end > at ? end - at : 0);
    if (n < count || liveEnd_.ended() || (end != 0 && at + n >= end)) {
        std::fill(out + 2 * size_t(n), out + 2 * size_t(count), 0.0f);
        finished_.store(true);
    }
    float peak[2] = {0.0f, 0.0f};
    uint64_t clamped = 0;
    for (uint32_t i = 0; i < 2 * n; ++i) {
        const float magnitude = std::fabs(out[i]);
        peak[i & 1] = std::max(peak[i & 1], magnitude);
        // Written as a negated comparison so that a NaN counts as clamped too; the peak above
        // ignores it.
        if (!(magnitude * kFullScale <= kSampleLimit)) ++clamped;
    }
    raisePeak(peakBits_[0], peak[0]);
    raisePeak(peakBits_[1], peak[1]);
    if (clamped > 0) clamped_.fetch_add(clamped, std::memory_order_relaxed);
    uint32_t voices[kChannelCount + 1];
    live_->engine.core().getVoiceCounts(voices);
    busyVoices_.store(int(voices[kChannelCount]));
    position_.store(live_->samplePosition);
    return 0;
}

PlayLevels PlaySession::takeLevels() {
    PlayLevels levels;
    for (int side = 0; side < 2; ++side)
        levels.peak[side] = std::bit_cast<float>(peakBits_[side].exchange(0, std::memory_order_relaxed));
    levels.clamped = clamped_.load(std::memory_order_relaxed);
    return levels;
}

std::optional<uint64_t> PlaySession::endFrame() const {
    const uint64_t end = end_.load();
    if (end == 0) return std::nullopt;
    return end;
}

void PlaySession::prepareAt(SongPlayer& player, uint64_t frame) {
    bool copied = false;
    {
        // Held during the copy as well, since runAhead may be adding to the list.
        std::lock_guard<std::mutex> guard(snapshotMutex_);
        // The latest snapshot at or before frame; the list is in song order.
        auto after = std::upper_bound(snapshots_.begin(), snapshots_.end(), frame,
                                      [](uint64_t f, const Snapshot& s) { return f < s.frame; });
        // With snapshots at 0, 4 and 8 s, a target of 9 s copies the one at 8 s and renders one
        // second. When none is stored yet, the player starts from the song's beginning.
        if (after != snapshots_.begin()) {
            player.copyFrom(*std::prev(after)->player);
            copied = true;
        }
    }
    if (!copied) startPlayer(player, image_->data(), seed_, mask_);
    renderSilently(player, frame - player.samplePosition);
}

// Overwrites spare_, so it must not be called while a prepared player waits there.
uint64_t PlaySession::findLastEvent() {
    SongEnd walkEnd;
    SongPlayer& walk = *spare_;
    startPlayer(walk, image_->data(), seed_, mask_);
    walkEnd.watch(walk);
    walk.skipTo(UINT64_MAX);
    // The observer belongs to walkEnd, a local, and must be gone before this function returns.
    walk.tickObserver = nullptr;
    return walkEnd.lastEventFrame;
}

void PlaySession::swapLive() {
    // There is no lock until setOutputLock is called, as with a seek made before the output opens.
    if (lock_) lock_(lockContext_);
    std::swap(live_, spare_);
    liveImage_ = image_;
    // Silence is counted afresh from the new position.
    liveEnd_.silentRun = 0;
    liveEnd_.done = false;
    const uint64_t end = end_.load();
    // Worked out anew, so seeking back from the end makes render play again.
    finished_.store(end != 0 && live_->samplePosition >= end);
    // Stored here without waiting for the next block, so a second arrow key pressed at once counts
    // from the new position.
    position_.store(live_->samplePosition);
    if (unlock_) unlock_(lockContext_);
}

void PlaySession::seek(uint64_t frame) {
    // Never past the song's end: where the renderer ahead found it, or else
    // the longest the song can last after its last event.
    const uint64_t end = end_.load();
    frame = std::min(frame, end != 0 ? end : liveEnd_.lastEventFrame + SongEnd::kLongestTail);
    // The slow part, done before the lock is taken; the output keeps playing live_.
    prepareAt(*spare_, frame);
    swapLive();
}

void PlaySession::reload(std::vector<uint8_t> image) {
    // The thread must be joined before end_ is cleared below, or it could still store the old
    // song's end.
    stopAhead();
    // The old bytes stay alive through liveImage_, because live_ reads them until it adopts the
    // new song.
    image_ = std::make_shared<const std::vector<uint8_t>>(std::move(image));
    const uint64_t lastEvent = findLastEvent();
    // The new song's sequencer, walked without sound to where playback is
    // now, and once more under the lock for the frames played meanwhile.
    SongPlayer& walk = *spare_;
    startPlayer(walk, image_->data(), seed_, mask_);
    walk.skipTo(position_.load());
    if (lock_) lock_(lockContext_);
    walk.skipTo(live_->samplePosition);
    live_->adoptSong(walk);
    // Only after adoptSong, since this may free the old image.
    liveImage_ = image_;
    liveEnd_.lastEventFrame = lastEvent;
    liveEnd_.silentRun = 0;
    liveEnd_.done = false;
    end_.store(0);
    finished_.store(false);
    if (unlock_) unlock_(lockContext_);
    startAhead();
}

void PlaySession::setChannelMask(uint32_t mask) {
    // The snapshots were rendered with the old mask, and a seek would bring it back.
    stopAhead();
    mask_ = mask;
    if (lock_) lock_(lockContext_);
    live_->engine.setHeardChannels(mask);
    if (unlock_) unlock_(lockContext_);
    startAhead();
}

void PlaySession::startAhead() {
    {
        std::lock_guard<std::mutex> guard(snapshotMutex_);
        snapshots_.clear();
        ++generation_;
    }
    stopAhead_.store(false);
    const HeldEndingSignals mainThreadOnly;
    // Image, mask and generation are passed by value, so the thread does not read members that the
    // main thread may replace.
    ahead_ = std::thread(&PlaySession::runAhead, this, image_, mask_, generation_);
}

// The flag is tested once per piece, so the join waits for little more than the piece in progress.
void PlaySession::stopAhead() {
    stopAhead_.store(true);
    if (ahead_.joinable()) ahead_.join();
}

void PlaySession::runAhead(std::shared_ptr<const std::vector<uint8_t>> image, uint32_t mask, uint64_t generation) {
    auto player = std::make_unique<SongPlayer>();
    SongEnd songEnd;
    player->engine.fixSeeds(seed_);
    player->engine.setHeardChannels(mask);
    songEnd.watch(*player);
    player->open(image->data(), nullptr);
    player->play();
    float buffer[2 * kPiece];
    uint64_t frame = 0;
    while (!stopAhead_.load()) {
        // True at frame 0 too, so the first snapshot is the song's start. They are added in rising
        // order, which the search in prepareAt relies on.
        if (frame % snapshotFrames_ == 0) {
            auto copy = std::make_unique<SongPlayer>();
            // Copied before the mutex is taken, to keep a seek from waiting for it.
            copy->copyFrom(*player);
            std::lock_guard<std::mutex> guard(snapshotMutex_);
            if (generation != generation_) return;
            snapshots_.push_back({frame, std::move(copy)});
        }
        const uint64_t toSnapshot = snapshotFrames_ - frame % snapshotFrames_;
        // Pieces are cut so that frame lands exactly on each multiple: for a spacing of 10000 they
        // are 4096, 4096 and 1808.
        const uint32_t n = uint32_t(std::min<uint64_t>(kPiece, toSnapshot));
        player->render(buffer, n);
        const uint32_t keep = songEnd.scan(*player, buffer, n, frame);
        frame += keep;
        if (keep < n || songEnd.ended()) {
            // 0 means not known yet in end_, so an end at frame 0 is stored as 1. The snapshots
            // stay for later seeks.
            end_.store(std::max<uint64_t>(frame, 1));
            return;
        }
    }
}
