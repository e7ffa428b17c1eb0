// The event interpreter: running status, the voice allocation rules, program
// changes, controllers and the system reset.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "player/ImageWriter.h"
#include "synth/Patch.h"
#include "synth/SynthEngine.h"

namespace {

// Program n has the polyphony given; every voice sustains until released.
std::vector<uint8_t> bankWithPolyphony(std::initializer_list<uint8_t> polyphony) {
    std::vector<PatchBytes> programs;
    for (uint8_t p : polyphony) {
        PatchBytes patch;
        patch.voice[2] = 1;     // oscillator 1 on
        patch.voice[7] = 100;
        patch.voice[34] = 100;  // sustain
        patch.voice[37] = 100;  // gain
        patch.voice[35] = 64;   // sustain holds
        patch.voice[36] = 100;  // release
        patch.polyphony = p;
        programs.push_back(patch);
    }
    return buildPatchBank(programs);
}

struct Interpreter : ::testing::Test {
    std::vector<uint8_t> bank = bankWithPolyphony({4, 1, 16});
    std::unique_ptr<SynthEngine> engine = std::make_unique<SynthEngine>();

    void SetUp() override { ASSERT_EQ(engine->init(bank.data(), 44100), EngineResult::Ok); }
    void send(std::vector<uint8_t> bytes) {
        bytes.push_back(0xFD);
        engine->processEvents(bytes.data());
    }
    int voicesOn(int channel) const {
        int n = 0;
        for (int v = 0; v < kVoiceCount; ++v) n += engine->voiceChannel[v] == channel;
        return n;
    }
};

TEST_F(Interpreter, RunningStatusCarriesAcrossMessagesAndStreams) {
    send({0x90, 0x3C, 0x64, 0x40, 0x50});
    EXPECT_EQ(engine->voiceChannel[0], 0);
    EXPECT_EQ(engine->voiceChannel[1], 0);
    EXPECT_EQ(engine->voiceChannel[2], -1);
    EXPECT_EQ(engine->voices[0].note, 60);
    EXPECT_EQ(engine->voices[1].note, 64);
    EXPECT_EQ(engine->voices[1].velocity, 80.0f);
    EXPECT_EQ(engine->noteCounter, 2u);
    EXPECT_EQ(engine->runningStatus, 0x90);
    // The next stream begins with data bytes: note messages by running status.
    send({0x3C, 0x00});
    EXPECT_EQ(engine->voices[0].gate, 0);
    EXPECT_EQ(engine->voices[1].gate, 1);
}

TEST_F(Interpreter, DataBytesWithoutStatusDoNothing) {
    send({0x3C, 0x64});
    EXPECT_EQ(voicesOn(0), 0);
    EXPECT_EQ(engine->noteCounter, 0u);
}

TEST_F(Interpreter, DataBytesAreTakenByPositionButNeverPastTheStream) {
    // Heap blocks of exactly the stream's length: the sanitizer build sees any over-read.
    for (std::vector<uint8_t> bytes : {std::vector<uint8_t>{0x90, 0x3C, 0xFD}, {0xC0, 0xFD}, {0xB0, 0x07, 0xFD}}) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        engine->processEvents(exact.get());
        EXPECT_EQ(voicesOn(0), 0);
    }
    // Data bytes are taken by position, also those above 127: a program
    // byte is masked to 7 bits, a velocity used as it stands.
    send({0xC1, 0x85, 0x90, 0x3C, 0x91, 0x40, 0x50});
    EXPECT_EQ(engine->channelControls[1][0], 5);
    EXPECT_EQ(voicesOn(0), 2);
    EXPECT_EQ(voicesOn(1), 0);
    EXPECT_EQ(engine->voices[0].velocity, 145.0f);
}

TEST_F(Interpreter, PolyphonyOneReusesTheChannelsOnlyVoice) {
    send({0xC2, 0x01, 0x92, 60, 100, 64, 100});
    EXPECT_EQ(voicesOn(2), 1);
    EXPECT_EQ(engine->voiceChannel[0], 2);
    EXPECT_EQ(engine->voices[0].note, 64);
    EXPECT_EQ(engine->voiceStamp[0], 1u);
}

TEST_F(Interpreter, BusyVoicesAreTakenOldestReleasedFirstThenOldest) {
    // Channel 2 (polyphony 16) fills voices 0..15, channel 3 voices 16..31.
    send({0xC2, 0x02, 0xC3, 0x02});
    for (int i = 0; i < 16; ++i) send({0x92, uint8_t(40 + i), 100});
    for (int i = 0; i < 16; ++i) send({0x93, uint8_t(40 + i), 100});
    // Channel 0 (polyphony 4) takes voices as all are busy.
    send({0x90, 60, 100, 61, 100});
    EXPECT_EQ(engine->voiceChannel[0], 0);  // oldest of any channel
    EXPECT_EQ(engine->voiceChannel[1], 0);
    // Release two voices of channel 3; the older released one (voice 17) goes first.
    send({0x93, 42, 0, 41, 0});
    send({0x90, 62, 100});
    EXPECT_EQ(engine->voiceChannel[17], 0);
    EXPECT_EQ(engine->voices[17].note, 62);
    send({0x90, 63, 100});  // then the other released voice
    EXPECT_EQ(engine->voiceChannel[18], 0);
    EXPECT_EQ(engine->voices[18].note, 63);
    send({0x90, 64, 100});  // the channel holds 4: its own oldest voice
    EXPECT_EQ(engine->voices[0].note, 64);
    EXPECT_EQ(engine->voices[1].note, 61);
}

TEST_F(Interpreter, NoteOffReleasesTheLowerVoiceOfATwiceSoundingNote) {
    send({0x90, 60, 100, 60, 90, 0x80, 60, 0});
    EXPECT_EQ(engine->voices[0].gate, 0);
    EXPECT_EQ(engine->voices[1].gate, 1);
    EXPECT_EQ(voicesOn(0), 2);
}

TEST_F(Interpreter, ProgramChangesAndControllers) {
    send({0xB0, 1, 11, 2, 22, 7, 77, 0x90, 60, 100});
    send({0xC0, 0x00});  // same program: no voice freed, controllers 1..6 cleared
    EXPECT_EQ(voicesOn(0), 1);
    EXPECT_EQ(engine->channelControls[0][1], 0);
    EXPECT_EQ(engine->channelControls[0][2], 0);
    EXPECT_EQ(engine->channelControls[0][7], 77);
    send({0xC0, 0x02});  // another program: the channel's voices stop at once
    EXPECT_EQ(engine->channelControls[0][0], 2);
    EXPECT_EQ(voicesOn(0), 0);

    send({0x90, 60, 100, 61, 100, 0xB0, 123, 0});  // all notes off: released, still owned
    EXPECT_EQ(voicesOn(0), 2);
    EXPECT_EQ(engine->voices[0].gate + engine->voices[1].gate, 0);
    send({0xB0, 120, 0});  // all sound off: freed
    EXPECT_EQ(voicesOn(0), 0);
}

TEST_F(Interpreter, IgnoredMessagesLeaveTheEngineUnchanged) {
    send({0x90, 60, 100});
    std::vector<uint8_t> before(sizeof(EngineState));
    std::memcpy(before.data(), static_cast<EngineState*>(engine.get()), before.size());
    send({0xB0, 0, 5, 8, 5, 119, 5, 121, 5, 122, 5, 0xE0, 1, 2, 0xA0, 60, 1, 0xD0, 3, 0xF8, 0xFE});
    std::vector<uint8_t> after(sizeof(EngineState));
    std::memcpy(after.data(), static_cast<EngineState*>(engine.get()), after.size());
    const EngineState& state = *engine;
    const size_t at = size_t(reinterpret_cast<const uint8_t*>(&state.runningStatus) -
                             reinterpret_cast<const uint8_t*>(&state));
    after[at] = before[at];
    EXPECT_EQ(before, after);
}

TEST_F(Interpreter, SystemResetClearsRunningStatus) {
    send({0xB0, 7, 10, 0x90, 60, 100, 0xFF, 61, 100});
    EXPECT_EQ(voicesOn(0), 0);
    EXPECT_EQ(engine->noteCounter, 0u);
    EXPECT_EQ(engine->runningStatus, 0);
    EXPECT_EQ(engine->channelControls[0][7], 127);
    // A data byte behind another system message ends the stream.
    send({0x90, 60, 100, 0xF8, 61, 100});
    EXPECT_EQ(voicesOn(0), 1);
}

TEST(InterpreterBank, ProgramsTheBankDoesNotHold) {
    auto engine = std::make_unique<SynthEngine>();
    // Two programs: program 5 plays program 0 (polyphony 1 here).
    const std::vector<uint8_t> bank = bankWithPolyphony({1, 16});
    ASSERT_EQ(engine->init(bank.data(), 44100), EngineResult::Ok);
    const uint8_t program5[] = {0xC0, 5, 0x90, 60, 100, 61, 100, 0xFD};
    engine->processEvents(program5);
    uint32_t counts[17];
    engine->getVoiceCounts(counts);
    EXPECT_EQ(counts[0], 1u);

    // A bank that holds no program: every note is dropped, nothing is read.
    const uint8_t empty[4] = {0, 0, 0, 0};
    ASSERT_EQ(engine->init(empty, 44100), EngineResult::Ok);
    EXPECT_EQ(engine->programCount, 0u);
    const uint8_t notes[] = {0x90, 60, 100, 0xC1, 3, 0x91, 60, 100, 0xFD};
    engine->processEvents(notes);
    engine->getVoiceCounts(counts);
    EXPECT_EQ(counts[16], 0u);
    std::vector<float> out(2 * 256);
    engine->render(out.data(), 256, nullptr, 0);
}

TEST(InterpreterBank, ProgramCountEndsAtTheFirstPatch) {
    // Entries 0 and 1 point behind a table of two; entry 2 would be the patch's first bytes.
    const std::vector<uint8_t> bank = bankWithPolyphony({1, 2});
    EXPECT_EQ(Patch::programCount(bank.data()), 2u);
    std::vector<uint8_t> swapped = bank;  // patches in reverse order: the table still ends at 8
    std::swap_ranges(swapped.begin(), swapped.begin() + 4, swapped.begin() + 4);
    EXPECT_EQ(Patch::programCount(swapped.data()), 2u);
    EXPECT_EQ(Patch::programCount(nullptr), 0u);
}

}  // namespace
