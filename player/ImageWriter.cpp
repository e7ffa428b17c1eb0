// Song image writer: sections, byte planes and delta coding.
#include "player/ImageWriter.h"

#include <algorithm>
#include <stdexcept>

namespace {

// A gap of 16777215 ticks is the longest that can be stored, and this includes the gap from tick 0
// to the first event.
constexpr uint32_t kMaxTimeDelta = 0xFFFFFF;  // three time planes

// Lowest byte first: 0x01020304 becomes 04 03 02 01.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Must run before the channel is used as an index into the events array.
void checkChannel(int channel) {
    if (channel < 0 || channel >= kTrackChannels)
        throw std::invalid_argument("channel " + std::to_string(channel) + " outside 0..15");
}

// Appends n time deltas as three planes; ticks must be sorted.
template <class Tick>
void putTimePlanes(std::vector<uint8_t>& out, size_t n, Tick tickOf, const std::string& what) {
    // Collected first because the low bytes of all deltas are written before any middle byte.
    std::vector<uint32_t> deltas(n);
    uint32_t previous = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t tick = tickOf(i);
        // Unsigned, so a step back such as tick 5 after tick 7 wraps to 4294967294 and fails the
        // test below.
        const uint32_t delta = tick - previous;
        if (delta > kMaxTimeDelta)
            throw std::invalid_argument(what + ": time delta " + std::to_string(delta) +
                                        " at tick " + std::to_string(tick) + " exceeds 24 bits");
        deltas[i] = delta;
        previous = tick;
    }
    // Deltas 1 and 0x010203 give 01 03, then 00 02, then 00 01.
    for (size_t plane = 0; plane < kTimePlanes; ++plane)
        for (uint32_t d : deltas) out.push_back(uint8_t(d >> (8 * plane)));
}

}  // namespace

// The copy has no bounds test of its own, so the neutral table must not be longer than the block;
// bytes it does not cover stay 0.
std::array<uint8_t, kGlobalBlockSize> neutralGlobalBlock() {
    std::array<uint8_t, kGlobalBlockSize> g{};
    std::copy(std::begin(kNeutralGlobalBlock), std::end(kNeutralGlobalBlock), g.begin());
    return g;
}

// Two passes over the programs: the first writes the offsets, the second the patches. With two
// programs the first offset is 8, which is also the table's length, so the number of programs can
// be read from it. No programs give an empty bank.
std::vector<uint8_t> buildPatchBank(const std::vector<PatchBytes>& programs) {
    std::vector<uint8_t> bank;
    const size_t tableSize = 4 * programs.size();
    size_t offset = tableSize;
    for (const PatchBytes& p : programs) {
        // The count is stored in one byte, where 256 would turn into 0.
        if (p.routes.size() > 255) throw std::invalid_argument("a patch holds at most 255 routes");
        put32(bank, uint32_t(offset));
        // Has to match exactly what the second loop appends per patch, otherwise every later
        // offset points to the wrong place.
        offset += Patch::kRoutesOffset + Patch::kRouteSize * p.routes.size();
    }
    for (const PatchBytes& p : programs) {
        bank.insert(bank.end(), p.voice.begin(), p.voice.end());
        bank.insert(bank.end(), p.channel.begin(), p.channel.end());
        bank.push_back(p.polyphony);
        bank.push_back(uint8_t(p.routes.size()));
        for (const ModRouteBytes& r : p.routes) {
            bank.push_back(r.source);
            bank.push_back(r.amount);
            bank.push_back(r.destination);
        }
    }
    return bank;
}

ImageWriter::ImageWriter() {
    const auto neutral = neutralGlobalBlock();
    globalBlock.assign(neutral.begin(), neutral.end());
}

void ImageWriter::addTempo(uint32_t tick, uint32_t microsPerQuarter, uint8_t numerator,
                           uint8_t denominator, uint8_t extra) {
    // Records may be added in any order; write() sorts them.
    tempo.push_back({tick, microsPerQuarter, numerator, denominator, extra});
}

void ImageWriter::addNote(int channel, uint32_t tick, uint8_t key, uint8_t velocity) {
    checkChannel(channel);
    events[channel][kNotes].push_back({tick, key, velocity});
}

void ImageWriter::addProgram(int channel, uint32_t tick, uint8_t program) {
    checkChannel(channel);
    events[channel][kPrograms].push_back({tick, program, 0});
}

void ImageWriter::addBend(int channel, uint32_t tick, uint8_t first, uint8_t second) {
    checkChannel(channel);
    events[channel][kBends].push_back({tick, first, second});
}

void ImageWriter::addController(int channel, uint32_t tick, int number, uint8_t value) {
    checkChannel(channel);
    // Tested before the index is formed, since 0 would land in the array before the first
    // controller and 8 past the last one.
    if (number < 1 || number > 7)
        throw std::invalid_argument("controller " + std::to_string(number) + " outside 1..7");
    events[channel][kController1 + number - 1].push_back({tick, value, 0});
}

// Follows the same branches as write() and must change together with it. It does not throw for
// content that write() refuses.
size_t ImageWriter::size() const {
    // The 12 bytes are ticks per quarter note, end tick and tempo record count.
    size_t bytes = 12 + kTempoRecordSize * tempo.size();
    for (int c = 0; c < kTrackChannels; ++c) {
        bytes += 4;
        if (events[c][kNotes].empty()) continue;
        // The note count was added above for every channel, with notes or without, so only the
        // other arrays add 4 here.
        for (int k = 0; k < kArraysPerChannel; ++k)
            bytes += (k == kNotes ? 0 : 4) + size_t(kEventWidth[k]) * events[c][k].size();
    }
    // The three fours are the size fields of the global block, the patch bank and the text block;
    // the last is written even without texts.
    bytes += 4 + globalBlock.size() + 4 + patchBank.size() + 4;
    if (!texts.empty()) {
        bytes += 4 + 4 * texts.size();
        for (const std::string& text : texts) bytes += text.size() + 1;
    }
    return bytes;
}

std::vector<uint8_t> ImageWriter::write(ImageLayout* layout) const {
    ImageLayout where;
    std::vector<uint8_t> out;
    out.reserve(size());
    uint32_t lastTick = 0;

    put32(out, ticksPerQuarter);
    // The last tick is known only after all arrays are written, so a 0 holds the place until then.
    const size_t endTickField = out.size();
    put32(out, 0);

    std::vector<TempoRecord> records = tempo;
    // Stable, so that records on the same tick keep the order in which they were added.
    std::stable_sort(records.begin(), records.end(),
                     [](const TempoRecord& a, const TempoRecord& b) { return a.tick < b.tick; });
    put32(out, uint32_t(records.size()));
    where.tempoTrack = out.size();
    const size_t t = records.size();
    putTimePlanes(out, t, [&](size_t i) { return records[i].tick; }, "tempo track");
    // Unlike the times, these are whole 32-bit values, and none of the record's values is coded as
    // a difference.
    for (const TempoRecord& r : records) put32(out, r.microsPerQuarter);
    for (const TempoRecord& r : records) out.push_back(r.numerator);
    for (const TempoRecord& r : records) out.push_back(r.denominator);
    for (const TempoRecord& r : records) out.push_back(r.extra);
    if (t > 0) lastTick = records.back().tick;

    for (int c = 0; c < kTrackChannels; ++c) {
        where.channelBlock[c] = out.size();
        const std::string name = "channel " + std::to_string(c);
        if (events[c][kNotes].empty()) {
            // Throws instead of silently dropping the events, as the channel's block would end
            // after its note count.
            for (int k = 1; k < kArraysPerChannel; ++k)
                if (!events[c][k].empty())
                    throw std::invalid_argument(name + " has events but no notes; the format "
                                                       "stores a channel's events only with notes");
            put32(out, 0);
            continue;
        }
        for (int k = 0; k < kArraysPerChannel; ++k) {
            // Sorted into a copy only when needed: a long song's arrays are
            // large, and most come in order.
            const auto byTick = [](const ImageEvent& a, const ImageEvent& b) { return a.tick < b.tick; };
            std::vector<ImageEvent> sorted;
            if (!std::is_sorted(events[c][k].begin(), events[c][k].end(), byTick)) {
                sorted = events[c][k];
                std::stable_sort(sorted.begin(), sorted.end(), byTick);
            }
            // An empty sorted means the list was already in order: a list out of order has at
            // least two events, so its sorted copy is never empty.
            const std::vector<ImageEvent>& list = sorted.empty() ? events[c][k] : sorted;
            put32(out, uint32_t(list.size()));
            // Leaves 0 for an array without events, although its count is stored.
            if (!list.empty()) where.arrayStart[c][k] = out.size();
            putTimePlanes(out, list.size(), [&](size_t i) { return list[i].tick; }, name);
            // Each value plane is coded as the difference from the previous
            // event's value, modulo 256.
            uint8_t previous = 0;
            // Values 60, 64, 60 are written as 60, 4, 252; adding them up modulo 256 gives the
            // values back.
            for (const ImageEvent& e : list) {
                out.push_back(uint8_t(e.value - previous));
                previous = e.value;
            }
            // Three time bytes plus two values make a width of 5. The second plane is a chain of
            // its own and starts from 0 again.
            if (kEventWidth[k] == 5) {
                previous = 0;
                for (const ImageEvent& e : list) {
                    out.push_back(uint8_t(e.value2 - previous));
                    previous = e.value2;
                }
            }
            // The list is sorted, so its last event has the array's highest tick.
            if (!list.empty()) lastTick = std::max(lastTick, list.back().tick);
        }
    }

    where.globalSizeField = out.size();
    put32(out, uint32_t(globalBlock.size()));
    out.insert(out.end(), globalBlock.begin(), globalBlock.end());

    where.bankSizeField = out.size();
    put32(out, uint32_t(patchBank.size()));
    out.insert(out.end(), patchBank.begin(), patchBank.end());

    where.textSizeField = out.size();
    if (texts.empty()) {
        put32(out, 0);
    } else {
        // Built apart because its size is written before it and its offsets count from its own
        // start. Texts "ab" and "c" get offsets 12 and 15 in a block of 17 bytes.
        std::vector<uint8_t> block;
        put32(block, uint32_t(texts.size()));
        size_t offset = 4 + 4 * texts.size();
        for (const std::string& text : texts) {
            // A zero byte marks the end of a text, so one inside would cut it short.
            if (text.find('\0') != std::string::npos)
                throw std::invalid_argument("a text holds a zero byte");
            put32(block, uint32_t(offset));
            offset += text.size() + 1;
        }
        for (const std::string& text : texts) {
            block.insert(block.end(), text.begin(), text.end());
            block.push_back(0);
        }
        put32(out, uint32_t(block.size()));
        out.insert(out.end(), block.begin(), block.end());
    }

    // A set endTick wins even when it lies before the last event.
    const uint32_t end = endTick.value_or(lastTick);
    // Overwrites the four reserved bytes in the order put32 uses.
    for (int i = 0; i < 4; ++i) out[endTickField + size_t(i)] = uint8_t(end >> (8 * i));
    where.size = out.size();
    // Reached only on success, so the caller's layout stays untouched when write() throws.
    if (layout) *layout = where;
    return out;
}
