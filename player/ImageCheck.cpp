// Checked reading of a song image: layout, sections, patch bank, and a dry run
// of the sequencer for stream lengths and tick distances.
#include "player/ImageCheck.h"

#include <string>

#include "player/SongPlayer.h"
#include "player/TrackTable.h"
#include "synth/Patch.h"

namespace {

// With a scale of 10000 this is 429496: 429496 x 10000 is 4294960000 and still fits, while 429497
// would not.
constexpr uint64_t kMaxTicksPerQuarter = 0xFFFFFFFFull / kTicksDivisorScale;  // keeps q x 10000 in 32 bits
// One below the marker, so a real event's tick can never be mistaken for the end of the song.
constexpr uint32_t kLastTick = 0xFFFFFFFEu;  // 0xFFFFFFFF means "no further event"
constexpr int kControllers = 7;

// Indexed by array kind, so the order must follow the image order: notes, programs, bends, then
// the seven controllers.
const char* const kArrayNames[kArraysPerChannel] = {
    "notes",        "program changes", "pitch bends",  "controller 1", "controller 2",
    "controller 3", "controller 4",    "controller 5", "controller 6", "controller 7"};

// Thrown by refuse and caught in checkSongImage, which copies it into the result. The offset
// counts from the image's first byte, not from the section's start.
struct Refusal {
    std::string section;
    size_t offset;
    std::string problem;
};

// Never returns, so the code after a failed test may rely on the condition having held.
[[noreturn]] void refuse(std::string section, size_t offset, std::string problem) {
    throw Refusal{std::move(section), offset, std::move(problem)};
}

std::string arraySection(int channel, int kind) {
    return "channel " + std::to_string(channel) + " " + kArrayNames[kind];
}

// The image with its length. Both methods compare against the bytes that remain instead of adding
// to the offset, because a sum could wrap around.
struct Bounded {
    const uint8_t* image;
    size_t size;

    uint32_t read32(size_t at, const std::string& section, const char* what) const {
        // The first test must come first: size - at is unsigned and would wrap to a huge number
        // for an offset past the end. With 10 bytes, offset 6 leaves 4 and passes; offset 8 leaves
        // 2 and is refused.
        if (at > size || size - at < 4)
            refuse(section, at, std::string("the image ends before the ") + what + " (" +
                                    std::to_string(size) + " bytes in all)");
        return readLe32(image + at);
    }
    // Takes the length in 64 bits so that callers can pass a product of count and width
    // unshortened. Zero bytes at exactly the image's end pass.
    void need(size_t at, uint64_t bytes, const std::string& section, const std::string& what) const {
        if (at > size || bytes > size - at)
            refuse(section, at, what + " needs " + std::to_string(bytes) + " bytes, only " +
                                    std::to_string(at > size ? 0 : size - at) + " remain");
    }
};

// Start is the image offset of the array's first time plane. An array that is not stored keeps a
// count of 0.
struct ArrayInfo {
    size_t start = 0;
    uint32_t count = 0;
};

// Offsets and counts gathered by checkSections. Once it is returned, each array in it lies inside
// the image, and checkTiming reads through it without further bounds tests.
struct Layout {
    uint32_t globalSize = 0;
    uint32_t bankSize = 0;
    uint32_t textSize = 0;
    uint32_t ticksPerQuarter = 0;
    size_t tempoStart = 0;
    uint32_t tempoCount = 0;
    ArrayInfo arrays[kTrackChannels][kArraysPerChannel];
    // False for a channel whose block is only a note count of 0; checkTiming then skips all its
    // arrays.
    bool hasNotes[kTrackChannels] = {};
};

// The caller has already shown that bankSize bytes remain at bankStart, so the raw reads here need
// only stay below bankSize.
void checkPatchBank(const Bounded& in, size_t bankStart, uint32_t bankSize) {
    const std::string section = "patch bank";
    // A bank too small for one offset entry holds no program; the player
    // then plays every program as silence.
    if (bankSize < 4) return;
    const uint8_t* bank = in.image + bankStart;
    const uint32_t first = readLe32(bank);
    if (first > bankSize)
        refuse(section, bankStart, "program 0's patch offset " + std::to_string(first) +
                                       " lies outside the bank's " + std::to_string(bankSize) + " bytes");
    // With the first entry inside the bank, counting the programs reads only
    // entries that lie before it.
    const uint32_t programs = Patch::programCount(bank);
    for (uint32_t n = 0; n < programs; ++n) {
        // A refusal points at the table entry, since that is where the bad offset is stored.
        const size_t entry = bankStart + 4 * size_t(n);
        const uint32_t offset = readLe32(bank + 4 * size_t(n));
        const std::string who = "program " + std::to_string(n) + "'s patch at bank offset " +
                                std::to_string(offset);
        // The part before the routes must fit before the route count inside it may be read. The
        // sum is made in 64 bits, so an offset near 2^32 cannot wrap to a small number.
        if (uint64_t(offset) + Patch::kRoutesOffset > bankSize)
            refuse(section, entry, who + " runs past the bank's end (" + std::to_string(bankSize) +
                                       " bytes)");
        const uint32_t routes = bank[offset + Patch::kRouteCountOffset];
        // Second step, now that the route count is known: the whole route list has to end inside
        // the bank too.
        if (uint64_t(offset) + Patch::kRoutesOffset + uint64_t(Patch::kRouteSize) * routes > bankSize)
            refuse(section, entry, who + " with " + std::to_string(routes) +
                                       " routes runs past the bank's end (" + std::to_string(bankSize) +
                                       " bytes)");
    }
}

// The block is a count, that many offsets from the block's start, and zero-terminated texts. Texts
// may share bytes or come in any order; each is tested on its own.
void checkTextBlock(const Bounded& in, size_t blockStart, uint32_t blockSize) {
    const std::string section = "text block";
    // Comes before everything else because the reads below go through a raw pointer and are
    // limited by blockSize alone.
    in.need(blockStart, blockSize, section, "the text block");
    if (blockSize < 4) refuse(section, blockStart, "a text block of " + std::to_string(blockSize) +
                                                       " bytes has no room for its text count");
    const uint8_t* block = in.image + blockStart;
    const uint32_t count = readLe32(block);
    if (count > uint32_t(kTextSlots))
        refuse(section, blockStart, std::to_string(count) + " texts, more than the " +
                                        std::to_string(kTextSlots) + " the text table holds");
    // Three texts, for example, need 4 + 12 = 16 bytes before the first character.
    if (4 + 4 * uint64_t(count) > blockSize)
        refuse(section, blockStart, "the offsets of " + std::to_string(count) +
                                        " texts do not fit the block's " + std::to_string(blockSize) +
                                        " bytes");
    for (uint32_t i = 0; i < count; ++i) {
        const size_t field = blockStart + 4 + 4 * size_t(i);
        const uint32_t offset = readLe32(block + 4 + 4 * size_t(i));
        const std::string who = "text " + std::to_string(i) + " at block offset " + std::to_string(offset);
        // An offset equal to the block size is refused too, as even an empty text needs room for
        // its zero byte.
        if (offset >= blockSize)
            refuse(section, field, who + " lies outside the block's " + std::to_string(blockSize) + " bytes");
        bool terminated = false;
        // The search stops at the block's end, so a zero byte that belongs to whatever follows
        // does not count.
        for (uint32_t j = offset; j < blockSize && !terminated; ++j) terminated = block[j] == 0;
        if (!terminated) refuse(section, field, who + " has no zero byte before the block ends");
    }
}

// Reads the sections in the reader's order; returns the event layout.
Layout checkSections(const Bounded& in) {
    Layout layout;
    size_t pos = 0;
    layout.ticksPerQuarter = in.read32(pos, "header", "ticks per quarter note");
    // The value becomes a divisor in checkTiming.
    if (layout.ticksPerQuarter == 0) refuse("header", 0, "ticks per quarter note is 0");
    if (layout.ticksPerQuarter > kMaxTicksPerQuarter)
        refuse("header", 0, "ticks per quarter note " + std::to_string(layout.ticksPerQuarter) +
                                " is above " + std::to_string(kMaxTicksPerQuarter));
    // The value is dropped; the read only proves that the field is there.
    in.read32(4, "header", "end tick");
    layout.tempoCount = in.read32(8, "header", "tempo record count");
    pos = 12;
    layout.tempoStart = pos;
    // The read at byte 8 has proved that 12 bytes exist, so in.size - pos cannot wrap. The product
    // is 64 bits wide because a large count would overflow 32.
    if (kTempoRecordSize * uint64_t(layout.tempoCount) > in.size - pos)
        refuse("header", 8, std::to_string(layout.tempoCount) + " tempo records need " +
                                std::to_string(kTempoRecordSize * uint64_t(layout.tempoCount)) + " bytes, only " +
                                std::to_string(in.size - pos) + " remain");
    pos += kTempoRecordSize * size_t(layout.tempoCount);

    for (int c = 0; c < kTrackChannels; ++c) {
        for (int k = 0; k < kArraysPerChannel; ++k) {
            const std::string section = arraySection(c, k);
            ArrayInfo& a = layout.arrays[c][k];
            a.count = in.read32(pos, section, "event count");
            // Kept because pos moves on: a refusal should name the count that asks for too much,
            // not the data behind it.
            const size_t countField = pos;
            pos += 4;
            a.start = pos;
            const uint64_t bytes = uint64_t(kEventWidth[k]) * a.count;
            if (bytes > in.size - pos)
                refuse(section, countField, std::to_string(a.count) + " events need " + std::to_string(bytes) +
                                                " bytes, only " + std::to_string(in.size - pos) + " remain");
            pos += size_t(bytes);
            // Going on would read the next channel's note count as this channel's program count,
            // and every later section would be misplaced.
            if (k == kNotes && a.count == 0) break;  // the block ends with its note count
            if (k == kNotes) layout.hasNotes[c] = true;
        }
    }

    const uint32_t globalSize = in.read32(pos, "global parameter block", "block size");
    // Read as signed first, so 0xFFFFFFFF is reported as size -1 rather than as 4294967295.
    if (int32_t(globalSize) < 0 || globalSize > kMaxGlobalBlock)
        refuse("global parameter block", pos, "size " + std::to_string(int32_t(globalSize)) +
                                                  " outside 0..16384");
    in.need(pos + 4, globalSize, "global parameter block", "the block");
    pos += 4;
    pos += globalSize;

    const uint32_t bankSize = in.read32(pos, "patch bank", "bank size");
    if (int32_t(bankSize) < 0 || bankSize > kMaxPatchBank)
        refuse("patch bank", pos, "size " + std::to_string(int32_t(bankSize)) + " outside 0..1048576");
    in.need(pos + 4, bankSize, "patch bank", "the bank");
    pos += 4;
    // Runs only after in.need has accepted the bank's full length, which checkPatchBank relies on.
    checkPatchBank(in, pos, bankSize);
    pos += bankSize;

    const uint32_t textSize = in.read32(pos, "text block", "block size");
    pos += 4;
    // Sizes of 0 and from 8192 on mean "no text block": the block is not read.
    if (textSize >= 1 && textSize <= kMaxTextBlock) checkTextBlock(in, pos, textSize);
    // The sizes are passed on as stored, even a text size that means there is no block.
    layout.globalSize = globalSize;
    layout.bankSize = bankSize;
    layout.textSize = textSize;
    return layout;
}

// Runs the sequencer's walk over the arrays without an engine, the way
// SongPlayer::reset, SongPlayer::tick and the transport's distance do, and
// refuses a tick whose stream would overflow the buffer, a tick beyond the
// 32-bit range or a distance that does not fit 32 bits of samples.
void checkTiming(const uint8_t* image, const Layout& layout) {
    // Index is the next event not yet taken and tick its absolute tick. The tick means something
    // only while index is below the array's count.
    struct Cursor {
        uint32_t index = 0;
        uint32_t tick = 0;
    };
    Cursor cursors[kTrackChannels][kArraysPerChannel];
    // Time planes lie one behind the other: in an array of 3 events, event 1 has its low byte at
    // start + 1, its middle byte at start + 4 and its high byte at start + 7.
    auto delta = [&](size_t start, uint32_t n, uint32_t i) { return timeDelta(image + start, n, i); };
    auto later = [](uint32_t tick, uint32_t d, const std::string& section, size_t offset) {
        // Added in 64 bits, so a sum past 2^32 is seen instead of wrapping to an early tick.
        if (uint64_t(tick) + d > kLastTick)
            refuse(section, offset, "an event lies beyond tick " + std::to_string(kLastTick));
        return tick + d;
    };

    // Where the next event tick came from, for naming a distance that is too long.
    std::string nextSection;
    size_t nextOffset = 0;
    uint32_t next = kNoEvent;
    auto consider = [&](uint32_t tick, std::string section, size_t offset) {
        // Strictly less, so among events on the same tick the first one considered gives its name
        // to a refusal.
        if (tick < next) {
            next = tick;
            nextSection = std::move(section);
            nextOffset = offset;
        }
    };

    const uint32_t tempoCount = layout.tempoCount;
    uint32_t tempoIndex = 0;
    uint32_t tempoTick = 0;
    if (tempoCount > 0) {
        // The first delta counts from tick 0 and is therefore already the absolute tick; with 24
        // bits it needs no range test.
        tempoTick = delta(layout.tempoStart, tempoCount, 0);
        consider(tempoTick, "tempo track", layout.tempoStart);
    }
    for (int c = 0; c < kTrackChannels; ++c) {
        if (!layout.hasNotes[c]) continue;
        for (int k = 0; k < kArraysPerChannel; ++k) {
            const ArrayInfo& a = layout.arrays[c][k];
            if (a.count == 0) continue;
            cursors[c][k].tick = delta(a.start, a.count, 0);
            consider(cursors[c][k].tick, arraySection(c, k), a.start);
        }
    }

    // Holds until the first tempo record is reached.
    uint32_t tempoFactor = kDefaultTempoFactor;
    uint32_t remainder = 0;
    const uint32_t divisor = layout.ticksPerQuarter * kTicksDivisorScale;
    // Each round handles one tick: tempo first, then the channels' events, then the distance to
    // the next tick. An image without events goes round once with current at kNoEvent, matches
    // nothing and returns.
    for (;;) {
        const uint32_t current = next;
        // Cleared so that the calls to consider below find the smallest tick among what is left.
        next = kNoEvent;
        if (tempoIndex < tempoCount) {
            // At most one record is taken per round. A second one on the same tick makes next
            // equal to current and is taken in another round at distance 0.
            if (tempoTick == current) {
                tempoFactor = tempoAt(image + layout.tempoStart, tempoCount, tempoIndex) * kTempoScale;
                ++tempoIndex;
                if (tempoIndex < tempoCount)
                    tempoTick = later(current, delta(layout.tempoStart, tempoCount, tempoIndex), "tempo track",
                                      layout.tempoStart + tempoIndex);
            }
            if (tempoIndex < tempoCount) consider(tempoTick, "tempo track", layout.tempoStart + tempoIndex);
        }

        uint32_t length = 0;
        // Running status: a status byte is counted only when it differs from the last one.
        // Starting at 0, which is no status, makes the first event always count its own.
        uint32_t lastStatus = 0;
        for (int c = 0; c < kTrackChannels; ++c) {
            if (!layout.hasNotes[c]) continue;
            // Takes this array's events due on the current tick, adds their stream bytes and
            // reports the array's next tick. Only notes pass repeat as true and take all of them
            // in one round.
            auto step = [&](int k, uint32_t status, uint32_t dataBytes, bool repeat) {
                const ArrayInfo& a = layout.arrays[c][k];
                Cursor& cursor = cursors[c][k];
                while (cursor.index < a.count && cursor.tick == current) {
                    const size_t at = a.start + cursor.index;
                    // Two notes of one channel cost 1 + 2 + 2 = 5 bytes, not 6.
                    if (status != lastStatus) {
                        ++length;
                        lastStatus = status;
                    }
                    length += dataBytes;
                    // The closing FD needs the last byte.
                    if (length + 1 > uint32_t(kStreamBufferSize))
                        refuse(arraySection(c, k), at,
                               "the events of tick " + std::to_string(current) + " need more than the " +
                                   std::to_string(kStreamBufferSize) + "-byte stream buffer");
                    ++cursor.index;
                    if (cursor.index < a.count)
                        cursor.tick = later(current, delta(a.start, a.count, cursor.index), arraySection(c, k),
                                            a.start + cursor.index);
                    // A further event of this array on the same tick waits for another round,
                    // which starts with a length of 0 again.
                    if (!repeat) break;
                }
                // Needed even when nothing was due here, because next was cleared at the start of
                // the round.
                if (cursor.index < a.count) consider(cursor.tick, arraySection(c, k), a.start + cursor.index);
            };
            step(kPrograms, 0xC0u + uint32_t(c), 1, false);
            // All controllers of a channel share one status, so three on a tick cost 1 + 3 x 2 = 7
            // bytes.
            for (int k = 1; k <= kControllers; ++k) step(kController1 + k - 1, 0xB0u + uint32_t(c), 2, false);
            step(kBends, 0xE0u + uint32_t(c), 2, false);
            step(kNotes, 0x90u + uint32_t(c), 2, true);
        }
        if (next == kNoEvent) return;

        // Two 32-bit factors always fit in 64 bits.
        const uint64_t product = uint64_t(next - current) * tempoFactor;
        const uint64_t quotient = product / divisor;
        const uint32_t rem = uint32_t(product % divisor);
        const uint32_t before = remainder;
        remainder += rem;
        // A sum smaller than before shows that the 32-bit remainder wrapped, which adds one
        // sample: 0xFFFFFFF0 + 0x20 gives 0x10. The remainder lives across rounds, so the order of
        // ticks matters.
        const uint64_t samples = quotient + (remainder < before ? 1 : 0);
        if (samples > 0xFFFFFFFFull)
            refuse(nextSection, nextOffset,
                   "the event at tick " + std::to_string(next) + " lies " + std::to_string(samples) +
                       " samples after the one before it, 2^32 or more");
    }
}

}  // namespace

std::string ImageCheck::message() const {
    if (ok) return {};
    return section + ", byte " + std::to_string(offset) + ": " + problem;
}

// Sections come before timing, since checkTiming follows offsets and counts that only
// checkSections has bounded. Any refusal ends the check, so the result describes the first problem
// met.
ImageCheck checkSongImage(const uint8_t* image, size_t size) {
    ImageCheck result;
    try {
        const Bounded in{image, size};
        const Layout layout = checkSections(in);
        checkTiming(image, layout);
        // Reached only when both checks passed; after a refusal the three sizes stay 0.
        result.globalBlockSize = layout.globalSize;
        result.patchBankSize = layout.bankSize;
        result.textBlockSize = layout.textSize;
    } catch (Refusal& r) {
        result.ok = false;
        result.section = std::move(r.section);
        result.offset = r.offset;
        result.problem = std::move(r.problem);
    } catch (const std::exception& e) {
        // Standard library failures, such as no memory for a message, concern no single section,
        // so the offset stays 0.
        result.ok = false;
        result.section = "image";
        result.problem = e.what();
    }
    return result;
}
