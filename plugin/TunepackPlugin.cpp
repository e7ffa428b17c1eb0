// The LV2 instrument: MIDI on all 16 channels in, stereo out, the global block
// and the patch under edit as control ports, whole banks loaded in the worker,
// state saved as readable text. A thin layer over the engine: every host call
// becomes one engine call or a published record.
//
// Threads, in LV2's classes: instantiate, activate, deactivate, cleanup and
// restore on the host's instantiation thread; run and work_response on the
// audio thread; work on the worker thread; save on any thread, also while run
// runs. The audio thread never allocates, locks or touches a file; records it
// retires go back to the worker to be freed.
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/core/lv2_util.h>
#include <lv2/log/log.h>
#include <lv2/log/logger.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "plugin/HostRateOutput.h"
#include "plugin/InstrumentSound.h"
#include "plugin/PortLayout.h"
#include "synth/EngineFront.h"
#include "synth/ParamTable.h"
#include "synth/Patch.h"
#include "tools/ToolError.h"

namespace {

constexpr const char* kPluginUri = "urn:tunepack:instrument";
constexpr const char* kBankUri = "urn:tunepack:bank";
constexpr const char* kTextUri = "urn:tunepack:text";
constexpr const char* kPatchesStateUri = "urn:tunepack:state#patches";
constexpr const char* kSongStateUri = "urn:tunepack:state#song";

constexpr int32_t kEngineRate = EngineFront::kDefaultSampleRate;
constexpr uint8_t kStatusBit = 0x80;
// A path or text longer than this is refused before it reaches the worker.
constexpr uint32_t kLongestMessage = 4000;

struct Uris {
    LV2_URID atomPath;
    LV2_URID atomString;
    LV2_URID atomUrid;
    LV2_URID midiEvent;
    LV2_URID patchGet;
    LV2_URID patchSet;
    LV2_URID patchProperty;
    LV2_URID patchValue;
    LV2_URID bank;
    LV2_URID text;
    LV2_URID patchesState;
    LV2_URID songState;

    explicit Uris(LV2_URID_Map* map)
        : atomPath(map->map(map->handle, LV2_ATOM__Path)),
          atomString(map->map(map->handle, LV2_ATOM__String)),
          atomUrid(map->map(map->handle, LV2_ATOM__URID)),
          midiEvent(map->map(map->handle, LV2_MIDI__MidiEvent)),
          patchGet(map->map(map->handle, LV2_PATCH__Get)),
          patchSet(map->map(map->handle, LV2_PATCH__Set)),
          patchProperty(map->map(map->handle, LV2_PATCH__property)),
          patchValue(map->map(map->handle, LV2_PATCH__value)),
          bank(map->map(map->handle, kBankUri)),
          text(map->map(map->handle, kTextUri)),
          patchesState(map->map(map->handle, kPatchesStateUri)),
          songState(map->map(map->handle, kSongStateUri)) {}
};

// What run hands the worker, and what the worker hands back.
enum class WorkKind : uint32_t { LoadBank, SetText, Release };

struct WorkRequest {
    WorkKind kind;
    uint32_t size;  // bytes of the path or text behind this header
};

struct ReleaseRequest {
    WorkKind kind = WorkKind::Release;
    BankImage* bank;
    TextSet* texts;
};

struct WorkResponse {
    BankImage* bank;   // null: the bank stays
    TextSet* texts;    // null: the texts stay
    bool hasGlobals;
    uint8_t globals[kGlobalBlockSize];
};

struct Instrument {
    LV2_URID_Map* map = nullptr;
    LV2_Worker_Schedule* schedule = nullptr;
    LV2_Log_Logger logger{};
    Uris uris;
    LV2_Atom_Forge forge{};

    const LV2_Atom_Sequence* control = nullptr;
    LV2_Atom_Sequence* notify = nullptr;
    float* out[2] = {nullptr, nullptr};
    float* latency = nullptr;
    const float* ports[port::kCount] = {};

    double hostRate = kEngineRate;
    std::unique_ptr<HostRateOutput> converted;  // null at 44100 Hz
    uint64_t hostFrames = 0;                    // since activate
    std::unique_ptr<EngineFront> front;

    // The published sound, as the engine front has copied it. The audio
    // thread swaps the records and writes single bytes of the bank and the
    // global block as it edits the front's copies; save and the worker read
    // them under recordLock, which also guards the freeing of retired
    // records, with atomic loads where the audio thread may write.
    std::atomic<BankImage*> bank{nullptr};
    std::atomic<TextSet*> texts{nullptr};
    uint8_t globals[kGlobalBlockSize] = {};
    std::mutex recordLock;

    // The port values last applied: a port acts when it moves, so that a
    // host's defaults never overwrite a loaded bank.
    bool portsSeen = false;
    float lastPort[port::kCount] = {};
    bool needsStart = true;  // engine init before the next block
    bool notifyBank = false;
    bool notifyText = false;

    explicit Instrument(LV2_URID_Map* m) : map(m), uris(m) {}
    ~Instrument() {
        delete bank.load();
        delete texts.load();
    }
};

// Relaxed atomic access to bytes the audio thread writes while save reads.
uint8_t loadByte(const uint8_t& b) { return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(b)).load(std::memory_order_relaxed); }
void storeByte(uint8_t& b, uint8_t v) { std::atomic_ref<uint8_t>(b).store(v, std::memory_order_relaxed); }

// The front takes every bank and text the plugin publishes: banks are only
// ever built by bankOf and texts checked by checkText, so these copies are
// never refused.
void giveBank(EngineFront& front, const BankImage& b) { static_cast<void>(front.setBank(b.data(), b.bytes.size())); }
void giveTexts(EngineFront& front, const TextSet& t) { static_cast<void>(front.setTexts(t.slots)); }

// A port's value rounded to a whole number in [lowest, highest]; a value
// that is no number at all reads as lowest.
float wholePortValue(float value, float lowest, float highest) {
    const float v = std::nearbyint(value);
    if (!(v >= lowest)) return lowest;
    return v > highest ? highest : v;
}

// The engine from the top, as the player starts a song, on the published
// sound and with the seed the ports ask for.
void startEngine(Instrument& self) {
    EngineFront& front = *self.front;
    if (*self.ports[port::kSeedFixed] > 0.5f)
        front.fixSeeds(uint32_t(wholePortValue(*self.ports[port::kSeed], 0.0f, float(port::kLargestSeed))));
    else
        front.freeSeeds();
    giveBank(front, *self.bank.load());
    front.setGlobals(self.globals);
    giveTexts(front, *self.texts.load());
    front.reset();
    self.needsStart = false;
}

// Patch byte i of the program under edit, in the front's bank and in the
// published one; nothing when the bank does not hold that program.
void editPatchByte(Instrument& self, uint32_t i, uint8_t value) {
    const int program = int(wholePortValue(*self.ports[port::kEditProgram], 0.0f, float(Patch::kProgramLimit)));
    if (self.front->setPatchByte(program, int(i), value) != EngineResult::Ok) return;
    BankImage& b = *self.bank.load();
    storeByte(b.bytes[readLe32(b.bytes.data() + 4 * size_t(program)) + i], value);
}

// Whether port p moved since it was last seen; takes its new value as seen.
bool portMoved(Instrument& self, uint32_t p) {
    if (*self.ports[p] == self.lastPort[p]) return false;
    self.lastPort[p] = *self.ports[p];
    return true;
}

void applyPorts(Instrument& self) {
    if (!self.portsSeen) {
        for (uint32_t p = port::kSeedFixed; p < port::kCount; ++p) self.lastPort[p] = *self.ports[p];
        self.portsSeen = true;
        return;
    }
    const bool seedFixedMoved = portMoved(self, port::kSeedFixed);
    if (portMoved(self, port::kSeed) || seedFixedMoved) self.needsStart = true;
    bool globalsMoved = false;
    for (uint32_t i = 0; i < port::kGlobalCount; ++i) {
        const uint32_t p = port::kFirstGlobal + i;
        if (!portMoved(self, p)) continue;
        const ParamInfo& info = globalParams()[i];
        storeByte(self.globals[i], uint8_t(wholePortValue(*self.ports[p], info.min, info.max)));
        globalsMoved = true;
    }
    if (globalsMoved) self.front->setGlobals(self.globals);
    if (portMoved(self, port::kEditProgram)) {
        // Another program under edit: its ports start from where they stand.
        for (uint32_t p = port::kFirstPatch; p < port::kCount; ++p) self.lastPort[p] = *self.ports[p];
        return;
    }
    for (uint32_t i = 0; i < port::kPatchCount; ++i) {
        const uint32_t p = port::kFirstPatch + i;
        if (!portMoved(self, p)) continue;
        const ParamInfo& info = patchParams()[i];
        editPatchByte(self, i, uint8_t(wholePortValue(*self.ports[p], info.min, info.max)));
    }
}

// A MIDI message from the host, applied before the next frame the engine
// renders. The front refuses system messages (and with them the event
// stream's own end and reset bytes) and data bytes out of place; a message
// short of its data bytes is dropped here.
void playMidi(Instrument& self, const uint8_t* msg, uint32_t size) {
    if (size == 0 || !(msg[0] & kStatusBit)) return;
    const int data = messageDataBytes(msg[0]);
    if (size < uint32_t(1 + data)) return;
    static_cast<void>(self.front->queueMessage(0, msg[0], data > 0 ? msg[1] : 0, data > 1 ? msg[2] : 0));
}

void renderHost(Instrument& self, uint32_t from, uint32_t to) {
    if (to <= from) return;
    if (!self.converted) {
        self.front->renderPlanar(self.out[0] + from, self.out[1] + from, to - from);
    } else {
        self.converted->advance(*self.front, self.converted->engineFrameAt(self.hostFrames + to));
        self.converted->emit(self.out[0] + from, self.out[1] + from, to - from);
    }
}

// Engine time up to host frame `at` of the block, before an event there.
void advanceTo(Instrument& self, uint32_t at) {
    if (!self.converted) return;
    self.converted->advance(*self.front, self.converted->engineFrameAt(self.hostFrames + at));
}

void scheduleString(Instrument& self, WorkKind kind, const LV2_Atom* value) {
    const uint32_t size = value->size;
    if (size > kLongestMessage || self.schedule == nullptr) return;
    alignas(8) uint8_t message[sizeof(WorkRequest) + kLongestMessage];
    WorkRequest header{kind, size};
    std::memcpy(message, &header, sizeof header);
    std::memcpy(message + sizeof header, LV2_ATOM_BODY_CONST(value), size);
    self.schedule->schedule_work(self.schedule->handle, uint32_t(sizeof header + size), message);
}

void handlePatchSet(Instrument& self, const LV2_Atom_Object* obj) {
    const LV2_Atom* property = nullptr;
    const LV2_Atom* value = nullptr;
    lv2_atom_object_get(obj, self.uris.patchProperty, &property, self.uris.patchValue, &value, 0);
    if (property == nullptr || value == nullptr || property->type != self.uris.atomUrid) return;
    const LV2_URID key = reinterpret_cast<const LV2_Atom_URID*>(property)->body;
    if (key == self.uris.bank && value->type == self.uris.atomPath) scheduleString(self, WorkKind::LoadBank, value);
    if (key == self.uris.text && value->type == self.uris.atomString) scheduleString(self, WorkKind::SetText, value);
}

void forgeSet(Instrument& self, LV2_URID key, LV2_URID type, const char* value, size_t size) {
    LV2_Atom_Forge& forge = self.forge;
    LV2_Atom_Forge_Frame frame;
    if (!lv2_atom_forge_frame_time(&forge, 0)) return;
    lv2_atom_forge_object(&forge, &frame, 0, self.uris.patchSet);
    lv2_atom_forge_key(&forge, self.uris.patchProperty);
    lv2_atom_forge_urid(&forge, key);
    lv2_atom_forge_key(&forge, self.uris.patchValue);
    if (type == self.uris.atomPath) lv2_atom_forge_path(&forge, value, uint32_t(size));
    else lv2_atom_forge_string(&forge, value, uint32_t(size));
    lv2_atom_forge_pop(&forge, &frame);
}

void sendNotifications(Instrument& self) {
    // The records' strings were made before they were published and do not
    // change while published: reading them here allocates nothing.
    if (self.notifyBank) {
        const std::string& path = self.bank.load()->path;
        forgeSet(self, self.uris.bank, self.uris.atomPath, path.c_str(), path.size());
    }
    if (self.notifyText) {
        const TextSet& t = *self.texts.load();
        if (t.texts.empty()) forgeSet(self, self.uris.text, self.uris.atomString, "", 0);
        else forgeSet(self, self.uris.text, self.uris.atomString, t.texts[0].c_str(), t.texts[0].size());
    }
    self.notifyBank = self.notifyText = false;
}

// --- LV2 entry points --------------------------------------------------------

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const* features) {
    LV2_URID_Map* map = nullptr;
    LV2_Worker_Schedule* schedule = nullptr;
    LV2_Log_Log* log = nullptr;
    const char* missing = lv2_features_query(features, LV2_LOG__log, &log, false, LV2_URID__map, &map, true,
                                             LV2_WORKER__schedule, &schedule, true, nullptr);
    LV2_Log_Logger logger{};
    lv2_log_logger_init(&logger, map, log);
    if (missing != nullptr) {
        lv2_log_error(&logger, "tunepack: the host lacks the feature %s\n", missing);
        return nullptr;
    }
    try {
        auto self = std::make_unique<Instrument>(map);
        self->schedule = schedule;
        self->logger = logger;
        lv2_atom_forge_init(&self->forge, map);
        self->hostRate = rate;
        if (rate != kEngineRate) {
            if (!(rate >= 1.0 && rate == std::floor(rate))) {
                lv2_log_error(&logger, "tunepack: cannot run at %g Hz, a rate of no whole hertz\n", rate);
                return nullptr;
            }
            self->converted = std::make_unique<HostRateOutput>();
            self->converted->open(kEngineRate, rate);
        }
        self->front = std::make_unique<EngineFront>();
        self->bank.store(defaultBank().release());
        self->texts.store(new TextSet({}));
        const std::array<uint8_t, kGlobalBlockSize> g = defaultGlobalBlock();
        std::copy(g.begin(), g.end(), self->globals);
        return self.release();
    } catch (const std::exception& e) {
        lv2_log_error(&logger, "tunepack: cannot start: %s\n", e.what());
        return nullptr;
    }
}

void connectPort(LV2_Handle instance, uint32_t index, void* data) {
    Instrument& self = *static_cast<Instrument*>(instance);
    switch (index) {
    case port::kControl: self.control = static_cast<const LV2_Atom_Sequence*>(data); break;
    case port::kNotify: self.notify = static_cast<LV2_Atom_Sequence*>(data); break;
    case port::kLeft: self.out[0] = static_cast<float*>(data); break;
    case port::kRight: self.out[1] = static_cast<float*>(data); break;
    case port::kLatency: self.latency = static_cast<float*>(data); break;
    default:
        if (index < port::kCount) self.ports[index] = static_cast<const float*>(data);
    }
}

void activate(LV2_Handle instance) {
    Instrument& self = *static_cast<Instrument*>(instance);
    if (self.converted) self.converted->open(kEngineRate, self.hostRate);
    self.hostFrames = 0;
    self.needsStart = true;
    self.portsSeen = false;
}

void run(LV2_Handle instance, uint32_t count) {
    Instrument& self = *static_cast<Instrument*>(instance);
    // The host gives the notify buffer's capacity as its size.
    lv2_atom_forge_set_buffer(&self.forge, reinterpret_cast<uint8_t*>(self.notify), self.notify->atom.size);
    LV2_Atom_Forge_Frame notifyFrame;
    lv2_atom_forge_sequence_head(&self.forge, &notifyFrame, 0);

    applyPorts(self);
    if (self.needsStart) startEngine(self);
    sendNotifications(self);

    // The block is rendered in stretches that end at each event's frame.
    uint32_t done = 0;
    LV2_ATOM_SEQUENCE_FOREACH(self.control, ev) {
        const uint32_t at = uint32_t(std::clamp<int64_t>(ev->time.frames, done, count));
        renderHost(self, done, at);
        done = at;
        advanceTo(self, at);
        if (ev->body.type == self.uris.midiEvent) {
            playMidi(self, static_cast<const uint8_t*>(LV2_ATOM_BODY_CONST(&ev->body)), ev->body.size);
        } else if (lv2_atom_forge_is_object_type(&self.forge, ev->body.type)) {
            const auto* obj = reinterpret_cast<const LV2_Atom_Object*>(&ev->body);
            if (obj->body.otype == self.uris.patchSet) handlePatchSet(self, obj);
            if (obj->body.otype == self.uris.patchGet) self.notifyBank = self.notifyText = true;
        }
    }
    renderHost(self, done, count);
    self.hostFrames += count;
    if (self.latency) *self.latency = self.converted ? float(self.converted->latencyFrames) : 0.0f;
    lv2_atom_forge_pop(&self.forge, &notifyFrame);
}

void deactivate(LV2_Handle) {}

void cleanup(LV2_Handle instance) { delete static_cast<Instrument*>(instance); }

// --- Worker ------------------------------------------------------------------

LV2_Worker_Status work(LV2_Handle instance, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle handle,
                       uint32_t size, const void* data) {
    Instrument& self = *static_cast<Instrument*>(instance);
    WorkKind kind;
    if (size < sizeof kind) return LV2_WORKER_ERR_UNKNOWN;
    std::memcpy(&kind, data, sizeof kind);
    if (kind == WorkKind::Release) {
        ReleaseRequest r;
        std::memcpy(&r, data, sizeof r);
        const std::lock_guard<std::mutex> hold(self.recordLock);
        delete r.bank;
        delete r.texts;
        return LV2_WORKER_SUCCESS;
    }
    WorkRequest header;
    std::memcpy(&header, data, sizeof header);
    std::string value(static_cast<const char*>(data) + sizeof header, header.size);
    // Atom strings and paths end with their zero byte.
    if (!value.empty() && value.back() == '\0') value.pop_back();
    WorkResponse response{nullptr, nullptr, false, {}};
    try {
        if (kind == WorkKind::LoadBank) {
            LoadedSound sound = loadSoundFile(value);
            response.hasGlobals = sound.hasGlobals;
            std::copy(sound.globals.begin(), sound.globals.end(), response.globals);
            response.bank = sound.bank.release();
            response.texts = sound.texts.release();
        } else {
            const std::string why = checkText(value);
            if (!why.empty()) throw ToolError("text for channel 16 " + why);
            std::vector<std::string> list;
            {
                const std::lock_guard<std::mutex> hold(self.recordLock);
                list = self.texts.load()->texts;
            }
            if (list.empty()) list.push_back(value);
            else list[0] = value;
            response.texts = new TextSet(std::move(list));
        }
    } catch (const std::exception& e) {
        lv2_log_error(&self.logger, "tunepack: refused, the bank stays as it was: %s\n", e.what());
        return LV2_WORKER_SUCCESS;
    }
    respond(handle, sizeof response, &response);
    return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status workResponse(LV2_Handle instance, uint32_t size, const void* data) {
    Instrument& self = *static_cast<Instrument*>(instance);
    WorkResponse r;
    if (size != sizeof r) return LV2_WORKER_ERR_UNKNOWN;
    std::memcpy(&r, data, sizeof r);
    ReleaseRequest retired{WorkKind::Release, nullptr, nullptr};
    if (r.bank) {
        retired.bank = self.bank.exchange(r.bank);
        giveBank(*self.front, *r.bank);
        self.notifyBank = true;
    }
    if (r.texts) {
        retired.texts = self.texts.exchange(r.texts);
        giveTexts(*self.front, *r.texts);
        self.notifyText = true;
    }
    if (r.hasGlobals) {
        for (int i = 0; i < kGlobalBlockSize; ++i) storeByte(self.globals[i], r.globals[i]);
        self.front->setGlobals(self.globals);
    }
    self.schedule->schedule_work(self.schedule->handle, sizeof retired, &retired);
    return LV2_WORKER_SUCCESS;
}

// --- State -------------------------------------------------------------------

LV2_State_Status save(LV2_Handle instance, LV2_State_Store_Function store, LV2_State_Handle handle, uint32_t,
                      const LV2_Feature* const*) {
    Instrument& self = *static_cast<Instrument*>(instance);
    std::string patches;
    std::string song;
    try {
        const std::lock_guard<std::mutex> hold(self.recordLock);
        const BankImage& b = *self.bank.load();
        std::vector<uint8_t> bytes(b.bytes.size());
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = loadByte(b.bytes[i]);
        std::array<uint8_t, kGlobalBlockSize> g{};
        for (int i = 0; i < kGlobalBlockSize; ++i) g[size_t(i)] = loadByte(self.globals[i]);
        patches = patchesStateText(bytes.data(), bytes.size());
        song = songStateText(g, self.texts.load()->texts);
    } catch (const std::exception& e) {
        lv2_log_error(&self.logger, "tunepack: cannot save: %s\n", e.what());
        return LV2_STATE_ERR_UNKNOWN;
    }
    const uint32_t flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
    store(handle, self.uris.patchesState, patches.c_str(), patches.size() + 1, self.uris.atomString, flags);
    store(handle, self.uris.songState, song.c_str(), song.size() + 1, self.uris.atomString, flags);
    return LV2_STATE_SUCCESS;
}

LV2_State_Status restore(LV2_Handle instance, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle, uint32_t,
                         const LV2_Feature* const*) {
    Instrument& self = *static_cast<Instrument*>(instance);
    auto fetch = [&](LV2_URID key, std::string& out) {
        size_t size = 0;
        uint32_t type = 0;
        uint32_t flags = 0;
        const void* value = retrieve(handle, key, &size, &type, &flags);
        if (value == nullptr || type != self.uris.atomString) return false;
        out.assign(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), size));
        return true;
    };
    std::string patchesText;
    std::string songText;
    if (!fetch(self.uris.patchesState, patchesText) || !fetch(self.uris.songState, songText))
        return LV2_STATE_ERR_NO_PROPERTY;
    try {
        std::unique_ptr<BankImage> b = bankFromStateText(patchesText, "saved patches");
        std::array<uint8_t, kGlobalBlockSize> g{};
        std::vector<std::string> list;
        songFromStateText(songText, "saved song", g, list);
        auto t = std::make_unique<TextSet>(std::move(list));
        // Restore runs while nothing else runs in this instance.
        const std::lock_guard<std::mutex> hold(self.recordLock);
        delete self.bank.exchange(b.release());
        delete self.texts.exchange(t.release());
        std::copy(g.begin(), g.end(), self.globals);
    } catch (const std::exception& e) {
        lv2_log_error(&self.logger, "tunepack: cannot restore, the sound stays as it was: %s\n", e.what());
        return LV2_STATE_ERR_UNKNOWN;
    }
    self.needsStart = true;
    self.portsSeen = false;
    self.notifyBank = self.notifyText = true;
    return LV2_STATE_SUCCESS;
}

const void* extensionData(const char* uri) {
    static const LV2_Worker_Interface worker = {work, workResponse, nullptr};
    static const LV2_State_Interface state = {save, restore};
    if (std::strcmp(uri, LV2_WORKER__interface) == 0) return &worker;
    if (std::strcmp(uri, LV2_STATE__interface) == 0) return &state;
    return nullptr;
}

const LV2_Descriptor kDescriptor = {kPluginUri, instantiate, connectPort, activate, run, deactivate, cleanup, extensionData};

}  // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index == 0 ? &kDescriptor : nullptr;
}
