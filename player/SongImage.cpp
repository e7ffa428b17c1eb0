// Reader of the song image into the track table, in place.
#include "player/SongPlayer.h"
#include "player/TrackTable.h"

namespace {

// Stands in for a bank too small for a single offset entry: no programs.
constexpr uint8_t kEmptyBank[4] = {0, 0, 0, 0};

}  // namespace

bool SongPlayer::parse(const uint8_t* image) { return readSongImage(image, table); }

bool readSongImage(const uint8_t* image, TrackTable& table) {
    const uint8_t* pos = image;
    // Each call moves pos on by four bytes, so the order of the reads below is the order of the
    // sections in the image.
    auto next32 = [&pos] {
        const uint32_t v = readLe32(pos);
        pos += 4;
        return v;
    };
    table.ticksPerQuarter = next32();
    table.ticksDivisor = table.ticksPerQuarter * kTicksDivisorScale;
    table.endTick = next32();
    table.tempoCount = next32();
    table.tempoTrack = pos;
    pos += kTempoRecordSize * table.tempoCount;

    for (int c = 0; c < kTrackChannels; ++c) {
        EventArray* arrays = table.arrays[c];
        // A channel without notes stores this one count and nothing more. Its other nine counts
        // keep what they held before, so reset and tick skip the channel by the same test.
        arrays[kNotes].count = next32();
        if (arrays[kNotes].count == 0) continue;
        for (int k = 0; k < kArraysPerChannel; ++k) {
            if (k > 0) arrays[k].count = next32();
            arrays[k].data = pos;
            // Three notes take 5 x 3 = 15 bytes, and the programs' count follows directly after
            // them.
            pos += size_t(kEventWidth[k]) * arrays[k].count;
        }
    }

    const int32_t globalSize = int32_t(next32());
    if (globalSize < 0 || uint32_t(globalSize) > kMaxGlobalBlock) return false;
    table.globalBlock = pos;
    if (globalSize < kGlobalBlockSize) {
        for (int i = 0; i < kGlobalBlockSize; ++i)
            table.shortGlobalBlock[i] = i < globalSize ? pos[i] : kNeutralGlobalBlock[i];
        // This pointer leads into the table itself, so a copied table must be pointed at its own
        // block again, as copySequencer does.
        table.globalBlock = table.shortGlobalBlock;
    }
    // Moves by the size the image gives, not the padded one, or the bank's size would be read from
    // the wrong place.
    pos += globalSize;

    const int32_t bankSize = int32_t(next32());
    if (bankSize < 0 || uint32_t(bankSize) > kMaxPatchBank) return false;
    table.patchBank = bankSize < 4 ? kEmptyBank : pos;
    table.patchBankSize = uint32_t(bankSize);
    pos += bankSize;

    const uint32_t textSize = next32();
    table.textBlock = nullptr;
    table.textBlockSize = 0;
    table.end = pos;
    if (textSize == 0 || textSize > kMaxTextBlock) {
        for (const char*& text : table.texts) text = kBlankText;
        return true;
    }
    table.textBlock = pos;
    table.textBlockSize = textSize;
    table.end = pos + textSize;
    // Slots past the block's count hold no text, whatever an earlier image left.
    for (const char*& text : table.texts) text = nullptr;
    const uint32_t textCount = readLe32(pos);
    // Offsets count from the block's start and follow the count: slot 2's is at byte 4 + 4 * 2 =
    // 12. Entries past kTextSlots are ignored.
    for (uint32_t i = 0; i < textCount && i < uint32_t(kTextSlots); ++i)
        table.texts[i] = reinterpret_cast<const char*>(pos + readLe32(pos + 4 + 4 * i));
    return true;
}
