// A small LV2 host on lilv for the plugin's tests: loads the bundle from the
// build tree (LV2_PATH), maps URIDs, runs the worker between blocks in the
// calling thread, collects the plugin's log, and keeps saved state in memory.
#pragma once

#include <lilv/lilv.h>
#include <lv2/atom/forge.h>
#include <lv2/log/log.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

// A MIDI message or a patch:Set at a frame of the block it is sent in.
struct HostEvent {
    uint32_t frame = 0;
    std::vector<uint8_t> midi;  // empty: a patch:Set
    std::string property;       // patch:Set's property and value
    std::string value;
    bool valueIsPath = false;
};

struct SavedState {
    std::map<uint32_t, std::string> values;  // key URID: bytes
    std::map<uint32_t, uint32_t> types;
};

class LilvHost {
public:
    LilvHost();
    ~LilvHost();
    LilvHost(const LilvHost&) = delete;
    LilvHost& operator=(const LilvHost&) = delete;

    // Instantiates the plugin at the rate, every control port at its default,
    // and activates it. False (with the log) when the plugin refuses.
    bool open(double rate);
    void close();

    void setPort(uint32_t index, float value) { controls_.at(index) = value; }
    float port(uint32_t index) const { return controls_.at(index); }
    uint32_t portIndex(const char* symbol) const;
    uint32_t portCount() const { return uint32_t(controls_.size()); }

    // One block: the events go in, count frames come out (appended to
    // left/right), then the worker runs and its responses are delivered.
    void run(uint32_t count, const std::vector<HostEvent>& events, std::vector<float>& left, std::vector<float>& right);
    void restart();  // deactivate and activate

    SavedState save();
    bool restore(const SavedState& state);

    LV2_URID map(const char* uri);
    std::string log;  // everything the plugin logged
    // Called with true before and false after each call the host makes on
    // the audio thread (run and work_response).
    void (*audioThread)(bool entering) = nullptr;

private:
    static LV2_URID mapUri(LV2_URID_Map_Handle handle, const char* uri);
    static LV2_Worker_Status scheduleWork(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data);
    static LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data);
    static int logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* fmt, ...);
    static int logVprintf(LV2_Log_Handle handle, LV2_URID type, const char* fmt, va_list ap);
    void runWorker();

    LilvWorld* world_ = nullptr;
    const LilvPlugin* plugin_ = nullptr;
    LilvInstance* instance_ = nullptr;
    const LV2_Worker_Interface* worker_ = nullptr;
    const LV2_State_Interface* state_ = nullptr;

    std::map<std::string, LV2_URID> uris_;
    LV2_URID_Map mapFeature_{};
    LV2_Worker_Schedule scheduleFeature_{};
    LV2_Log_Log logFeature_{};
    LV2_Feature features_[3];
    const LV2_Feature* featureList_[4];

    std::deque<std::vector<uint8_t>> requests_;
    std::deque<std::vector<uint8_t>> responses_;
    std::vector<float> controls_;
    std::vector<uint8_t> controlBuffer_;
    std::vector<uint8_t> notifyBuffer_;
    LV2_Atom_Forge forge_{};
};
