/*
 * Turns the bytes of a MIDI file into tracks of events with absolute ticks, and such tracks back
 * into bytes. Parsing walks the chunks and runs readTrack twice over each track chunk, once to
 * count events and once to store them. Both passes move the same Reader, so the caller must seek
 * back between them. Format errors go through the Reader's fail, which adds the name and byte
 * offset. Writing reverses the work: it turns ticks into deltas and leaves out repeated status
 * bytes.
 */
#include "tools/MidiFile.h"

#include <cstring>

#include "tools/ToolError.h"
#include "tools/InputFile.h"

namespace {

// The top bit of the division word marks SMPTE timing; with it clear, the word is ticks per
// quarter note.
constexpr uint16_t kSmpteDivision = 0x8000;
constexpr int kMaxVlqBytes = 4;

// A cursor over the file's bytes. The reads that advance take an end, so that a damaged event
// cannot run on into the next chunk; peek and slice check nothing, and their callers must. It
// keeps a view of the bytes and a reference to the name, so both must outlive it.
class Reader {
public:
    Reader(std::span<const uint8_t> bytes, const std::string& name) : b_(bytes), name_(name) {}

    [[noreturn]] void fail(size_t at, const std::string& problem) const {
        throw ToolError(name_ + ", byte " + std::to_string(at) + ": " + problem);
    }
    size_t pos() const { return pos_; }
    void seek(size_t at) { pos_ = at; }
    bool atEnd(size_t end) const { return pos_ >= end; }

    uint8_t byte(size_t end, const char* what) {
        if (pos_ >= end) fail(pos_, std::string("truncated ") + what);
        return b_[pos_++];
    }
    // Most significant byte first: 01 E0 gives 1 * 256 + 224 = 480. With n up to 4 the value fits
    // in 32 bits.
    uint32_t be(int n, size_t end, const char* what) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | byte(end, what);
        return v;
    }
    uint8_t peek() const { return b_[pos_]; }
    std::vector<uint8_t> slice(size_t at, size_t n) const { return {b_.begin() + at, b_.begin() + at + n}; }
    // Seven bits per byte, high group first; a set top bit says that another byte follows. 83 60
    // gives 3 * 128 + 96 = 480. Four bytes reach 2^28 - 1 at most, and a fourth byte that still
    // asks for more is refused at the number's first byte.
    uint32_t vlq(size_t end) {
        const size_t start = pos_;
        uint32_t v = 0;
        for (int i = 0; i < kMaxVlqBytes; ++i) {
            const uint8_t c = byte(end, "variable-length number");
            v = v << 7 | (c & 0x7Fu);
            if (!(c & 0x80u)) return v;
        }
        fail(start, "bad variable-length number (more than 4 bytes)");
    }

private:
    std::span<const uint8_t> b_;
    const std::string& name_;
    size_t pos_ = 0;
};

const char* eventName(uint8_t status) {
    switch (status >> 4) {
        case 0x8: return "note off";
        case 0x9: return "note on";
        case 0xA: return "key pressure";
        case 0xB: return "controller";
        case 0xC: return "program change";
        case 0xD: return "channel pressure";
        case 0xE: return "pitch bend";
        default: return status == kMidiMeta ? "meta event" : "system exclusive event";
    }
}

// Data bytes that relied on the running status across a meta or system
// exclusive event: how many, and the first one's offset.
struct StatusAcrossMeta {
    size_t count = 0;
    size_t first = 0;
};

// Reads one track chunk from the reader's position to end. Without a track
// to fill it only counts the events it would store, so that the caller can
// give the track exactly the room it needs.
size_t readTrack(Reader& r, size_t end, MidiFile& file, MidiTrack* track, StatusAcrossMeta& across) {
    size_t stored = 0;
    uint64_t tick = 0;  // each delta may add 2^28 - 1 ticks: 32 bits would wrap
    uint8_t running = 0;
    bool afterMeta = false;  // a meta or system exclusive event since the last status byte
    while (!r.atEnd(end)) {
        const size_t eventStart = r.pos();
        tick += r.vlq(end);
        uint8_t status = r.byte(end, "event");
        if (status < 0x80) {
            // running is 0 until the track's first channel message, so a track cannot borrow a
            // status from the track before it.
            if (running == 0) r.fail(r.pos() - 1, "data byte without a status byte");
            // Strictly a meta or system exclusive event ends running status,
            // but many files rely on it lasting, and players read them so.
            if (afterMeta && track && across.count++ == 0) across.first = r.pos() - 1;
            // Steps back so that the channel message branch reads this byte again as its first
            // data byte.
            r.seek(r.pos() - 1);
            status = running;
        }
        // Peeks at the meta type before anything is consumed. An end of track is not stored, so it
        // may lie past the last tick.
        const bool endOfTrack = status == kMidiMeta && r.pos() < end && r.peek() == kMetaEndOfTrack;
        if (tick > kLastMidiTick && !endOfTrack && status != 0xF0 && status != 0xF7)
            r.fail(eventStart, std::string(eventName(status)) + " at tick " + std::to_string(tick) +
                                   ", past tick " + std::to_string(kLastMidiTick) +
                                   " (2^32 - 1), the last a song image holds");
        MidiEvent ev;
        ev.tick = uint32_t(tick);
        ev.offset = uint32_t(eventStart);
        if (status == kMidiMeta) {
            // The running status is kept, not cleared. The flag marks only that a data byte coming
            // next leans on it across this event.
            afterMeta = running != 0;
            ev.status = kMidiMeta;
            ev.metaType = r.byte(end, "meta event");
            const uint32_t length = r.vlq(end);
            // The position never passes end here, so the subtraction cannot wrap.
            if (length > end - r.pos()) r.fail(r.pos(), "truncated meta event");
            const size_t payload = r.pos();
            r.seek(payload + length);
            // Whatever follows in the chunk is left unread; parseMidiFile seeks to the chunk's
            // end. The event is not stored, and writeMidiFile adds its own.
            if (ev.metaType == kMetaEndOfTrack) break;
            ++stored;
            if (track) {
                // The index is taken before the push, so it names the payload about to be added.
                ev.meta = uint32_t(track->metas.size());
                track->metas.push_back(r.slice(payload, length));
                track->events.push_back(ev);
            }
        } else if (status == 0xF0 || status == 0xF7) {
            afterMeta = running != 0;
            const uint32_t length = r.vlq(end);
            if (length > end - r.pos()) r.fail(r.pos(), "truncated system exclusive event");
            r.seek(r.pos() + length);
            // Counted only in the storing pass; otherwise each event would count twice.
            if (track) ++file.skippedSysex;
        } else if (status >= 0xF0) {
            r.fail(eventStart, "system message " + std::to_string(status) + " in a track");
        } else {
            running = status;
            afterMeta = false;
            ev.status = status;
            for (int i = 0; i < midiDataLength(status); ++i) {
                ev.data[i] = r.byte(end, "channel message");
                if (ev.data[i] & 0x80u) r.fail(r.pos() - 1, "status byte where a data byte belongs");
            }
            ++stored;
            if (track) track->events.push_back(ev);
        }
    }
    return stored;
}

// Splits off groups of seven bits from the low end, then writes them in reverse: 480 gives 60,
// then 83, and goes out as 83 60. Five groups are enough for 32 bits.
void putVlq(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t tmp[5];
    int n = 0;
    tmp[n++] = uint8_t(v & 0x7Fu);
    while (v >>= 7) tmp[n++] = uint8_t(0x80u | (v & 0x7Fu));
    while (n > 0) out.push_back(tmp[--n]);
}

void putBe(std::vector<uint8_t>& out, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

int midiDataLength(uint8_t status) {
    const int kind = status >> 4;
    return kind == 0xC || kind == 0xD ? 1 : 2;
}

void MidiTrack::addMeta(uint32_t tick, uint8_t type, std::vector<uint8_t> payload) {
    MidiEvent e;
    e.tick = tick;
    e.status = kMidiMeta;
    e.metaType = type;
    e.meta = uint32_t(metas.size());
    metas.push_back(std::move(payload));
    events.push_back(e);
}

MidiFile parseMidiFile(std::span<const uint8_t> bytes, const std::string& name) {
    Reader r(bytes, name);
    MidiFile file;
    const size_t size = bytes.size();
    if (size < 4 || std::memcmp(bytes.data(), "MThd", 4) != 0) r.fail(0, "not a Standard MIDI File (no MThd header)");
    r.seek(4);
    const uint32_t headerLength = r.be(4, size, "header");
    if (headerLength < 6) r.fail(4, "header chunk shorter than 6 bytes");
    // Reading the length field has proved that 8 bytes are present, so size - 8 cannot wrap.
    if (headerLength > size - 8) r.fail(4, "truncated chunk (header)");
    const size_t headerEnd = 8 + size_t(headerLength);
    file.format = uint16_t(r.be(2, headerEnd, "header"));
    const uint32_t trackCount = r.be(2, headerEnd, "header");
    file.division = uint16_t(r.be(2, headerEnd, "header"));
    if (file.format > 1) r.fail(8, "format " + std::to_string(file.format) + " (only formats 0 and 1 are read)");
    if (file.division & kSmpteDivision) r.fail(12, "SMPTE time division (only ticks per quarter note are read)");
    if (file.division == 0) r.fail(12, "time division of 0 ticks per quarter note");
    // A header may be longer than the 6 bytes read here; the rest is skipped.
    r.seek(headerEnd);
    StatusAcrossMeta across;
    // Stops once the announced number of tracks is read, so bytes after the last one are not
    // looked at.
    while (file.tracks.size() < trackCount && r.pos() < size) {
        const size_t chunkStart = r.pos();
        if (size - chunkStart < 8) r.fail(chunkStart, "truncated chunk header");
        const bool isTrack = std::memcmp(bytes.data() + chunkStart, "MTrk", 4) == 0;
        r.seek(chunkStart + 4);
        const uint32_t length = r.be(4, size, "chunk");
        if (length > size - r.pos()) r.fail(chunkStart, "truncated chunk (" + std::to_string(length) +
                                                            " bytes announced, " + std::to_string(size - r.pos()) +
                                                            " present)");
        const size_t end = r.pos() + length;
        if (isTrack) {  // other chunk types are skipped
            // Counting pass: with no track given, it changes neither file nor across. It does
            // check the events, so a bad one is reported before the track is added.
            const size_t events = readTrack(r, end, file, nullptr, across);
            MidiTrack& track = file.tracks.emplace_back();
            track.events.reserve(events);
            // Back to the first byte after the 8-byte chunk header, for the storing pass.
            r.seek(chunkStart + 8);
            readTrack(r, end, file, &track, across);
        }
        r.seek(end);
    }
    if (file.tracks.size() < trackCount)
        r.fail(size, "truncated file: " + std::to_string(trackCount) + " tracks announced, " +
                         std::to_string(file.tracks.size()) + " present");
    if (across.count > 0)
        file.warnings.push_back(name + ", byte " + std::to_string(across.first) +
                                ": a data byte right after a meta or system exclusive event relies on the "
                                "running status before it; read with that status (" +
                                std::to_string(across.count) + " such events in the file)");
    if (file.format == 0 && file.tracks.size() != 1)
        r.fail(10, "a format 0 file holds exactly one track; this one holds " + std::to_string(file.tracks.size()));
    return file;
}

MidiFile readMidiFile(const std::string& path) {
    const std::string text = readWholeFile(path);
    // The span only looks into text, which lives until the parse is done. The result holds copies
    // of the payloads and no pointer into the file.
    return parseMidiFile({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, path);
}

std::vector<uint8_t> writeMidiFile(const MidiFile& file) {
    std::vector<uint8_t> out = {'M', 'T', 'h', 'd'};
    putBe(out, 6, 4);
    putBe(out, file.format, 2);
    putBe(out, uint32_t(file.tracks.size()), 2);
    putBe(out, file.division, 2);
    for (const MidiTrack& track : file.tracks) {
        std::vector<uint8_t> body;
        uint32_t tick = 0;
        uint8_t running = 0;
        for (const MidiEvent& ev : track.events) {
            // The subtraction is unsigned, so a tick below the one before it would wrap to a huge
            // delta.
            putVlq(body, ev.tick - tick);
            tick = ev.tick;
            if (ev.status == kMidiMeta) {
                // A meta event ends running status, so the next channel message writes its status
                // byte even if it has not changed.
                running = 0;
                body.push_back(kMidiMeta);
                body.push_back(ev.metaType);
                const std::vector<uint8_t>& meta = track.metaOf(ev);
                putVlq(body, uint32_t(meta.size()));
                body.insert(body.end(), meta.begin(), meta.end());
            } else {
                if (ev.status != running) body.push_back(ev.status);
                running = ev.status;
                for (int i = 0; i < midiDataLength(ev.status); ++i) body.push_back(ev.data[i]);
            }
        }
        // Delta 0, then the end of track event with its payload length of 0.
        for (uint8_t b : {uint8_t(0), kMidiMeta, kMetaEndOfTrack, uint8_t(0)}) body.push_back(b);
        out.insert(out.end(), {'M', 'T', 'r', 'k'});
        // The length stands before the data, which is why the body is built apart first.
        putBe(out, uint32_t(body.size()), 4);
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}
