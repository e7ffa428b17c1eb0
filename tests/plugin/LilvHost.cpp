/*
 * Runs one LV2 plugin in the calling thread, so a test can feed it events block by block and
 * collect its sound. The constructor finds the plugin, open() makes the instance and binds its
 * ports, and run() forges the events, processes one block and then drains the worker queues. Work
 * the plugin schedules waits in requests_ and the worker's answers in responses_, which lets a
 * single thread play both roles in turn. run(), restart(), save() and restore() use instance_
 * unchecked, so a successful open() has to come first.
 */
#include "tests/plugin/LilvHost.h"

#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {
constexpr const char* kPluginUri = "urn:tunepack:instrument";
constexpr size_t kAtomBufferBytes = 1 << 16;
// Ports 0 and 1 are the atom input and output that open() binds; these two are audio and are bound
// anew by each run().
constexpr uint32_t kLeftPort = 2;
constexpr uint32_t kRightPort = 3;
}  // namespace

LilvHost::LilvHost() {
    mapFeature_ = {this, &LilvHost::mapUri};
    scheduleFeature_ = {this, &LilvHost::scheduleWork};
    logFeature_ = {this, &LilvHost::logPrintf, &LilvHost::logVprintf};
    // The features carry pointers into this object, so it must stay at one address while an
    // instance lives.
    features_[0] = {LV2_URID__map, &mapFeature_};
    features_[1] = {LV2_WORKER__schedule, &scheduleFeature_};
    features_[2] = {LV2_LOG__log, &logFeature_};
    featureList_[0] = &features_[0];
    featureList_[1] = &features_[1];
    featureList_[2] = &features_[2];
    featureList_[3] = nullptr;
    // Initialising the forge already maps URIs through mapFeature_, so that has to be filled in
    // first.
    lv2_atom_forge_init(&forge_, &mapFeature_);
    world_ = lilv_world_new();
    lilv_world_load_all(world_);
    LilvNode* uri = lilv_new_uri(world_, kPluginUri);
    plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri);
    lilv_node_free(uri);
    if (plugin_ == nullptr) throw std::runtime_error("the plugin is not on LV2_PATH");
    // Sized once and not resized afterwards, which keeps the addresses given to the plugin in
    // open() valid.
    controlBuffer_.resize(kAtomBufferBytes);
    notifyBuffer_.resize(kAtomBufferBytes);
}

LilvHost::~LilvHost() {
    // The instance goes before the world, which owns the plugin description it was made from.
    close();
    lilv_world_free(world_);
}

LV2_URID LilvHost::map(const char* uri) {
    // Numbers start at 1 because LV2 reserves URID 0. A URI seen before keeps its first number, as
    // emplace then inserts nothing; no entry is erased, so numbers are not reused.
    auto [it, added] = uris_.emplace(uri, LV2_URID(uris_.size() + 1));
    return it->second;
}

LV2_URID LilvHost::mapUri(LV2_URID_Map_Handle handle, const char* uri) { return static_cast<LilvHost*>(handle)->map(uri); }

int LilvHost::logVprintf(LV2_Log_Handle handle, LV2_URID, const char* fmt, va_list ap) {
    char line[2048];
    // A message over 2047 characters is cut in the log, while n is still its full length.
    const int n = std::vsnprintf(line, sizeof line, fmt, ap);
    static_cast<LilvHost*>(handle)->log += line;
    return n;
}

int LilvHost::logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = logVprintf(handle, type, fmt, ap);
    va_end(ap);
    return n;
}

LV2_Worker_Status LilvHost::scheduleWork(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data) {
    LilvHost& host = *static_cast<LilvHost*>(handle);
    // A real host's ring buffer takes the request without allocating; this
    // queue's allocation is the host's, not the plugin's.
    if (host.audioThread) host.audioThread(false);
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The bytes are copied because the plugin's data need only last for this call; runWorker()
    // does the work later.
    host.requests_.emplace_back(bytes, bytes + size);
    if (host.audioThread) host.audioThread(true);
    return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status LilvHost::respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    static_cast<LilvHost*>(handle)->responses_.emplace_back(bytes, bytes + size);
    return LV2_WORKER_SUCCESS;
}

bool LilvHost::open(double rate) {
    // Opening again replaces the old instance and drops its queued work.
    close();
    instance_ = lilv_plugin_instantiate(plugin_, rate, featureList_);
    if (instance_ == nullptr) return false;
    worker_ = static_cast<const LV2_Worker_Interface*>(lilv_instance_get_extension_data(instance_, LV2_WORKER__interface));
    state_ = static_cast<const LV2_State_Interface*>(lilv_instance_get_extension_data(instance_, LV2_STATE__interface));
    const uint32_t ports = lilv_plugin_get_num_ports(plugin_);
    std::vector<float> mins(ports), maxs(ports), defaults(ports);
    lilv_plugin_get_port_ranges_float(plugin_, mins.data(), maxs.data(), defaults.data());
    controls_.assign(ports, 0.0f);
    for (uint32_t i = 0; i < ports; ++i) {
        // lilv reports NaN for a port without a default; such a port starts at 0.
        if (!std::isnan(defaults[i])) controls_[i] = defaults[i];
        // Each port gets a float at first, whatever its type; the atom ports are rebound just
        // below and the audio ports in run(). The plugin keeps these addresses, so controls_ must
        // not be resized while the instance lives.
        lilv_instance_connect_port(instance_, i, &controls_[i]);
    }
    lilv_instance_connect_port(instance_, 0, controlBuffer_.data());
    lilv_instance_connect_port(instance_, 1, notifyBuffer_.data());
    lilv_instance_activate(instance_);
    return true;
}

void LilvHost::close() {
    if (instance_ == nullptr) return;
    lilv_instance_deactivate(instance_);
    lilv_instance_free(instance_);
    instance_ = nullptr;
    // Leftover requests belong to the freed instance and must not reach the next one.
    requests_.clear();
    responses_.clear();
}

void LilvHost::restart() {
    lilv_instance_deactivate(instance_);
    lilv_instance_activate(instance_);
}

uint32_t LilvHost::portIndex(const char* symbol) const {
    LilvNode* s = lilv_new_string(world_, symbol);
    const LilvPort* p = lilv_plugin_get_port_by_symbol(plugin_, s);
    lilv_node_free(s);
    if (p == nullptr) throw std::runtime_error(std::string("no port ") + symbol);
    return lilv_port_get_index(plugin_, p);
}

void LilvHost::runWorker() {
    // A response may schedule more work, so the outer loop goes on until both queues are empty.
    while (!requests_.empty() || !responses_.empty()) {
        while (!requests_.empty()) {
            // Taken off the queue before the call, since the callbacks may append to the queues
            // meanwhile.
            const std::vector<uint8_t> r = std::move(requests_.front());
            requests_.pop_front();
            worker_->work(lilv_instance_get_handle(instance_), &LilvHost::respond, this, uint32_t(r.size()), r.data());
        }
        while (!responses_.empty()) {
            const std::vector<uint8_t> r = std::move(responses_.front());
            responses_.pop_front();
            if (audioThread) audioThread(true);
            worker_->work_response(lilv_instance_get_handle(instance_), uint32_t(r.size()), r.data());
            if (audioThread) audioThread(false);
        }
    }
}

void LilvHost::run(uint32_t count, const std::vector<HostEvent>& events, std::vector<float>& left,
                   std::vector<float>& right) {
    // Starts the buffer afresh, so the last block's events are gone. Events are written in the
    // order given and should already be sorted by frame.
    lv2_atom_forge_set_buffer(&forge_, controlBuffer_.data(), controlBuffer_.size());
    LV2_Atom_Forge_Frame seq;
    lv2_atom_forge_sequence_head(&forge_, &seq, 0);
    for (const HostEvent& e : events) {
        lv2_atom_forge_frame_time(&forge_, e.frame);
        if (!e.midi.empty()) {
            // A three-byte note takes 24 bytes: 8 of time stamp, 8 of atom header, and the message
            // padded to 8.
            lv2_atom_forge_atom(&forge_, uint32_t(e.midi.size()), map(LV2_MIDI__MidiEvent));
            lv2_atom_forge_write(&forge_, e.midi.data(), uint32_t(e.midi.size()));
        } else {
            LV2_Atom_Forge_Frame obj;
            lv2_atom_forge_object(&forge_, &obj, 0, map(LV2_PATCH__Set));
            lv2_atom_forge_key(&forge_, map(LV2_PATCH__property));
            lv2_atom_forge_urid(&forge_, map(e.property.c_str()));
            lv2_atom_forge_key(&forge_, map(LV2_PATCH__value));
            if (e.valueIsPath) lv2_atom_forge_path(&forge_, e.value.c_str(), uint32_t(e.value.size()));
            else lv2_atom_forge_string(&forge_, e.value.c_str(), uint32_t(e.value.size()));
            // Closes the object, so that the next event isn't counted into its size.
            lv2_atom_forge_pop(&forge_, &obj);
        }
    }
    lv2_atom_forge_pop(&forge_, &seq);
    auto* notify = reinterpret_cast<LV2_Atom*>(notifyBuffer_.data());
    // An atom output port is told its room through the size field: 65536 - 8 = 65528 bytes. The
    // plugin writes over this header, so it is set again for each block.
    notify->size = uint32_t(notifyBuffer_.size() - sizeof(LV2_Atom));
    notify->type = map(LV2_ATOM__Chunk);

    const size_t at = left.size();
    left.resize(at + count);
    right.resize(at + count);
    // Resizing may have moved the samples, so the ports are bound after it. Both vectors must come
    // in with equal length, as `at` is taken from left alone.
    lilv_instance_connect_port(instance_, kLeftPort, left.data() + at);
    lilv_instance_connect_port(instance_, kRightPort, right.data() + at);
    if (audioThread) audioThread(true);
    lilv_instance_run(instance_, count);
    if (audioThread) audioThread(false);
    runWorker();
}

SavedState LilvHost::save() {
    SavedState s;
    auto store = [](LV2_State_Handle h, uint32_t key, const void* value, size_t size, uint32_t type, uint32_t) {
        auto* state = static_cast<SavedState*>(h);
        // Copied, as the value is the plugin's own memory; a key stored twice keeps the later
        // value.
        state->values[key].assign(static_cast<const char*>(value), size);
        state->types[key] = type;
        return LV2_STATE_SUCCESS;
    };
    state_->save(lilv_instance_get_handle(instance_), store, &s, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, nullptr);
    return s;
}

bool LilvHost::restore(const SavedState& state) {
    auto retrieve = [](LV2_State_Handle h, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) -> const void* {
        const auto* s = static_cast<const SavedState*>(h);
        const auto it = s->values.find(key);
        if (it == s->values.end()) return nullptr;
        *size = it->second.size();
        *type = s->types.at(key);
        *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
        // Points into the caller's SavedState, which therefore has to outlive the restore call.
        return it->second.data();
    };
    return state_->restore(lilv_instance_get_handle(instance_), retrieve, const_cast<SavedState*>(&state), 0,
                           nullptr) == LV2_STATE_SUCCESS;
}
