// The plugin's audio-thread calls (run and work_response) allocate nothing
// and take no lock while Lumo plays at 44100 and 48000 Hz with a bank
// reload, a new text and port moves on the way. The process's own malloc and
// pthread_mutex_lock count the calls made while the host is inside one of
// them. Built without the sanitizers, which bring their own allocator.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "plugin/PortLayout.h"
#include "tests/plugin/LilvHost.h"
#include "tests/plugin/SongMessages.h"
#include "tools/AtomicFile.h"
#include "tools/SongPack.h"

extern "C" {
// The C library's own allocation entry points. The replacements below forward to them, since
// calling malloc by its usual name there would recurse without end.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {
// One flag for the whole process, not one per thread: a call made by another thread while the host
// is inside a plugin call is counted too.
std::atomic<bool> gInAudioThread{false};
std::atomic<int> gAllocations{0};
std::atomic<int> gLocks{0};

// A place to break on in a debugger, to see who allocated or locked.
[[gnu::noinline]] void counted(std::atomic<int>& n) {
    n.fetch_add(1, std::memory_order_relaxed);
    asm volatile("");
}

// Runs on every heap and mutex call of the process, so it must itself neither allocate nor lock;
// atomics meet that.
void count(std::atomic<int>& n) {
    if (gInAudioThread.load(std::memory_order_relaxed)) counted(n);
}
}  // namespace

extern "C" {
void* malloc(size_t size) {
    count(gAllocations);
    return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
    count(gAllocations);
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
    count(gAllocations);
    return __libc_realloc(p, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    count(gAllocations);
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    count(gAllocations);
    *out = __libc_memalign(alignment, size);
    return *out ? 0 : 12;  // ENOMEM
}
int pthread_mutex_lock(pthread_mutex_t* m) {
    using Lock = int (*)(pthread_mutex_t*);
    // RTLD_NEXT skips this definition and finds the one further down the search order; an ordinary
    // lookup could return this very function. The static keeps the lookup to the first call.
    static const Lock next = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    count(gLocks);
    return next(m);
}
}

namespace {

constexpr double kSeconds = 3.0;

TEST(PluginRealTime, AudioThreadNeitherAllocatesNorLocks) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tunepack-plugin-rt-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    PackReport report;
    const std::vector<uint8_t> image =
        buildImage(readSongSource(std::string(TUNEPACK_SOURCE_DIR) + "/songs/lumo/song.toml", report));
    // The plugin is given the bank as a path, so the file has to be there before the first run and
    // stay until the reload has been done.
    const std::string imagePath = (dir / "lumo.img").string();
    writeFileAtomically(imagePath, image);
    const std::vector<TimedMessage> messages = songMessages(image.data(), uint64_t(kSeconds * 44100));

    for (const double rate : {44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        LilvHost host;
        ASSERT_TRUE(host.open(rate)) << host.log;
        host.audioThread = [](bool entering) { gInAudioThread.store(entering); };
        std::vector<float> left, right;
        // The first bank load gets a run of its own before the counters are cleared, so what it
        // costs is not part of the result.
        host.run(64, {{0, {}, "urn:tunepack:bank", imagePath, true}}, left, right);
        gAllocations = 0;
        gLocks = 0;
        // Seeded anew for each rate, so a failure comes back with the same block sizes.
        std::mt19937 rng(3);
        std::uniform_int_distribution<uint32_t> blockSize(1, 4096);
        size_t next = 0;
        const uint64_t frames = uint64_t(kSeconds * rate);
        for (uint64_t at = 0; at < frames;) {
            const uint32_t n = uint32_t(std::min<uint64_t>(blockSize(rng), frames - at));
            std::vector<HostEvent> block;
            // Message frames count at 44100 Hz and are rescaled to the host's rate: frame 44100
            // becomes 48000 at 48 kHz. Each block takes the messages before its end; one exactly
            // at the end waits for the next.
            for (; next < messages.size() && uint64_t(double(messages[next].frame) * rate / 44100.0) < at + n; ++next) {
                HostEvent e;
                // The event's frame is relative to the block. The max keeps the unsigned
                // subtraction from wrapping below zero.
                e.frame = uint32_t(std::max<uint64_t>(at, uint64_t(double(messages[next].frame) * rate / 44100.0)) - at);
                e.midi = messages[next].midi;
                block.push_back(e);
            }
            if (at == 0) block.push_back({0, {}, "urn:tunepack:text", "!hEH_lOW ", false});
            if (at > frames / 2 && at - n <= frames / 2) block.push_back({0, {}, "urn:tunepack:bank", imagePath, true});
            // Both ports are set before each block from its start, within 0 to 99 and 0 to 119: at
            // frame 12345 they get 45 and 105.
            host.setPort(host.portIndex("reverb_level"), float(at % 100));
            host.setPort(host.portIndex("filter1_cutoff"), float(at % 120));
            left.clear();
            right.clear();
            host.run(n, block, left, right);
            at += n;
        }
        EXPECT_EQ(gAllocations.load(), 0);
        EXPECT_EQ(gLocks.load(), 0);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
