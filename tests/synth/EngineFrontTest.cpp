// The engine front: rates it refuses, messages at sample offsets, its own
// copies of bank, globals and texts, parameter edits, seeds and the channel mask.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/SynthFixture.h"
#include "synth/EngineFront.h"

namespace {

using fixture::sinePatch;

constexpr uint8_t kNoteOn = 0x90;

// Lists of these must be in ascending order of `at`, because renderInBlocks goes through them once
// and never looks back.
struct Msg {
    uint32_t at;  // sample position in the whole render
    uint8_t status, data1, data2;
};

// Two programs: the held sine, and a noise on channel 15's speech.
std::vector<uint8_t> testBank() {
    fixture::TestPatch noise = sinePatch();
    noise.voice[fixture::kOsc1] = 4;
    return buildPatchBank({sinePatch(), noise});
}

// The front is never opened at a rate here; the tests count on the 128-sample frames it has at
// 44100 Hz. reset comes last, after the seeds are fixed, as in the seed test below.
std::unique_ptr<EngineFront> frontOn(const std::vector<uint8_t>& bank, uint32_t seed = 1) {
    auto front = std::make_unique<EngineFront>();
    EXPECT_EQ(front->setBank(bank.data(), bank.size()), EngineResult::Ok);
    front->setGlobals(fixture::neutralGlobals().data());
    front->fixSeeds(seed);
    front->reset();
    return front;
}

// Renders total samples in blocks of random size, queuing each message at
// its offset inside the block it falls in.
std::vector<float> renderInBlocks(EngineFront& front, const std::vector<Msg>& messages, uint32_t total,
                                  uint32_t seed) {
    std::mt19937 random(seed);
    // From single samples to more than five 128-sample frames, so block ends fall anywhere within
    // a frame.
    std::uniform_int_distribution<uint32_t> size(1, 700);
    std::vector<float> out(2 * size_t(total));
    size_t next = 0;
    for (uint32_t done = 0; done < total;) {
        const uint32_t n = std::min(size(random), total - done);
        // Takes the messages before this block's end and makes their positions relative to its
        // start: position 700 in a block starting at 650 is queued at offset 50. One exactly at
        // the end goes to the next block at offset 0, and one at or past `total` is not queued at
        // all.
        for (; next < messages.size() && messages[next].at < done + n; ++next) {
            const Msg& m = messages[next];
            EXPECT_EQ(front.queueMessage(m.at - done, m.status, m.data1, m.data2), EngineResult::Ok);
        }
        front.render(out.data() + 2 * size_t(done), n);
        done += n;
    }
    return out;
}

// The first sample (as a frame index) where two renders differ, or their length.
size_t firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    // b must be at least as long as a, since mismatch checks only a's end. Halving turns the
    // interleaved index into a frame: a difference at value 513, a right sample, is frame 256.
    const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin());
    return size_t(ia - a.begin()) / 2;
}

TEST(EngineFront, RefusesRatesWhoseFrameDoesNotFit) {
    struct Case {
        int32_t rate;
        bool accepted;
        // Compared for accepted rates only. The lengths agree with the sum below rounded to the
        // nearest integer, ties to even: 48000 Hz gives 139.82, so 140; 44100 Hz gives exactly
        // 128.5, so 128; 1 Hz gives 0.503, so 1. 96469 Hz gives 280.501, which would be 281, one
        // too many.
        int32_t frameLength;
    };
    // 96468 Hz: 128 x 96468 / 44100 + 0.5 = 280.49, the last frame that fits
    // 280 samples; 192 kHz needs 558.
    const Case cases[] = {{44100, true, 128}, {48000, true, 140}, {1, true, 1},        {96468, true, 280},
                          {96469, false, 0},  {192000, false, 0}, {0, false, 0},       {-44100, false, 0}};
    auto front = std::make_unique<EngineFront>();
    for (const Case& c : cases) {
        // Each case starts from a rate that is accepted and not in the table, so a refusal shows
        // as 22050 still being in place.
        ASSERT_EQ(front->open(22050), EngineResult::Ok);
        EXPECT_EQ(front->open(c.rate) == EngineResult::Ok, c.accepted) << c.rate;
        EXPECT_EQ(front->sampleRate(), c.accepted ? c.rate : 22050) << c.rate;
        if (c.accepted) {
            EXPECT_EQ(front->frameLength(), c.frameLength) << c.rate;
        }
    }
    // The engine itself refuses the same and is left as it was.
    auto engine = std::make_unique<SynthEngine>();
    ASSERT_EQ(engine->init(nullptr, 44100), EngineResult::Ok);
    EXPECT_EQ(engine->init(nullptr, 192000), EngineResult::RateUnsupported);
    EXPECT_EQ(engine->sampleRate, 44100);
    EXPECT_EQ(engine->getFrameLength(), 128);
}

TEST(EngineFront, MessagesAtOffsetsSoundAsTheEngineDrivenBetweenRenders) {
    const std::vector<uint8_t> bank = testBank();
    // Two messages share position 701 and must be applied in the order listed. The others fall at
    // various places within frames, on channels 0, 1 and 15.
    const std::vector<Msg> messages = {
        {300, 0x90, 60, 100},  {700, 0xB0, 7, 90},   {701, 0x91, 64, 80},  {701, 0xE0, 0, 90},
        {1500, 0xC1, 1, 0},    {1501, 0x91, 67, 70}, {2000, 0x80, 60, 0},  {2500, 0xB1, 120, 0},
        {2600, 0x9F, 48, 100}, {3000, 0xBF, 4, 1},   {3900, 0x8F, 48, 0},
    };
    const uint32_t total = 5000;

    // The reference: the engine rendered up to each message, then handed it
    // as a stream, the way the player drives it.
    fixture::EngineRig rig({sinePatch(), [] {
                                // The same two patches as testBank, given as patches because the
                                // rig builds its own bank from them.
                                fixture::TestPatch noise = sinePatch();
                                noise.voice[fixture::kOsc1] = 4;
                                return noise;
                            }()});
    std::vector<float> expected(2 * size_t(total));
    uint32_t done = 0;
    for (const Msg& m : messages) {
        // The count is 0 for the second message at 701, which is then handed over with nothing
        // rendered in between.
        rig.engine->render(expected.data() + 2 * size_t(done), m.at - done, nullptr, 0);
        done = m.at;
        // A program change has one data byte in the stream, so data2 is left out.
        if ((m.status >> 4) == 0xC) rig.events({m.status, m.data1});
        else rig.events({m.status, m.data1, m.data2});
    }
    rig.engine->render(expected.data() + 2 * size_t(done), total - done, nullptr, 0);

    for (uint32_t seed : {1u, 2u, 3u}) {
        // The seed that varies is the one for block sizes. The front keeps engine seed 1, the
        // rig's default, which is what lets the samples be compared for exact equality.
        auto front = frontOn(bank);
        EXPECT_EQ(renderInBlocks(*front, messages, total, seed), expected) << "block seed " << seed;
    }

    // Planar gives the same two sides.
    auto front = frontOn(bank);
    // One render covers the whole length, so positions in the song serve directly as offsets.
    for (const Msg& m : messages)
        ASSERT_EQ(front->queueMessage(m.at, m.status, m.data1, m.data2), EngineResult::Ok);
    // Filled with -1 so that a sample the render leaves unwritten does not pass for silence.
    std::vector<float> left(total, -1.0f), right(total, -1.0f);
    front->renderPlanar(left.data(), right.data(), total);
    EXPECT_EQ(left, fixture::side(expected, 0));
    EXPECT_EQ(right, fixture::side(expected, 1));
}

TEST(EngineFront, AMessageIsHeardFromTheNextFrameBoundary) {
    auto front = frontOn(testBank());
    // Offset 50 lies inside the first frame, samples 0 to 127, so the first 128 stereo samples
    // stay silent and the note begins with the next frame.
    ASSERT_EQ(front->queueMessage(50, kNoteOn, 60, 100), EngineResult::Ok);
    std::vector<float> out(2 * 256);
    front->render(out.data(), 256);
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 2 * 128, [](float x) { return x == 0.0f; }));
    EXPECT_TRUE(std::any_of(out.begin() + 2 * 128, out.end(), [](float x) { return x != 0.0f; }));

    // A message past the call's count is applied at its end.
    auto late = frontOn(testBank());
    // The first call renders 50 samples, so the message takes effect at position 50, the same
    // place as above. With 206 more the two renders have equal length and must match bit for bit.
    ASSERT_EQ(late->queueMessage(5000, kNoteOn, 60, 100), EngineResult::Ok);
    std::vector<float> first(2 * 50), rest(2 * 206);
    late->render(first.data(), 50);
    late->render(rest.data(), 206);
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(first, out);
}

TEST(EngineFront, RefusesAllButChannelMessages) {
    struct Case {
        uint8_t status, data1, data2;
        EngineResult expected;
    };
    const Case cases[] = {
        {0xFF, 0, 0, EngineResult::NotAChannelMessage},  // system reset
        {0xFD, 0, 0, EngineResult::NotAChannelMessage},  // end of stream
        {0xF0, 0, 0, EngineResult::NotAChannelMessage},
        {0x3C, 100, 0, EngineResult::NotAChannelMessage},  // a data byte as status
        {0x90, 0xFD, 100, EngineResult::NotAChannelMessage},
        {0x90, 60, 0xFF, EngineResult::NotAChannelMessage},
        {0xC1, 1, 0xFF, EngineResult::Ok},  // a program change has no second data byte
        {0xE5, 0, 127, EngineResult::Ok},
    };
    auto front = frontOn(testBank());
    // Queued ahead of the cases as a witness: a reset let through after it would silence it. The
    // two accepted cases are on channels 1 and 5 and leave this note on channel 0 alone.
    ASSERT_EQ(front->queueMessage(0, kNoteOn, 60, 100), EngineResult::Ok);
    for (const Case& c : cases)
        EXPECT_EQ(front->queueMessage(0, c.status, c.data1, c.data2), c.expected) << int(c.status);
    std::vector<float> out(2 * 512);
    front->render(out.data(), 512);
    // The note on was not undone by a reset.
    EXPECT_EQ(front->core().voiceChannel[0], 0);
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](float x) { return x != 0.0f; }));

    // The render above has emptied the queue, so exactly kMaxPendingMessages fit and the next is
    // refused.
    for (int i = 0; i < EngineFront::kMaxPendingMessages; ++i)
        ASSERT_EQ(front->queueMessage(0, 0xB0, 1, 0), EngineResult::Ok);
    EXPECT_EQ(front->queueMessage(0, 0xB0, 1, 0), EngineResult::QueueFull);
    // Even a render of one sample makes room in the queue again.
    front->render(out.data(), 1);
    EXPECT_EQ(front->queueMessage(0, 0xB0, 1, 0), EngineResult::Ok);
}

TEST(EngineFront, HoldsItsOwnCopiesAndKeepsThemWhenRefusing) {
    std::vector<uint8_t> bank = testBank();
    auto front = frontOn(bank);
    // Gets the same bank and texts but none of the refused calls, so equal renders at the end show
    // that a refusal changes nothing.
    auto reference = frontOn(bank);
    std::fill(bank.begin(), bank.end(), 0xEE);  // the caller's bytes are gone

    std::vector<uint8_t> damaged = testBank();
    damaged[4] = 0xFF;  // program 1's patch lies far past the end
    EXPECT_EQ(front->setBank(damaged.data(), damaged.size()), EngineResult::BankDamaged);
    std::vector<uint8_t> huge(kMaxPatchBank + 1, 0);
    EXPECT_EQ(front->setBank(huge.data(), huge.size()), EngineResult::BankTooLarge);

    std::string text = "!hEH_lOW ";
    // The remaining slots are null, which leaves them without a text, as text(1) shows.
    const char* table[kSpeechTextSlots] = {text.c_str()};
    ASSERT_EQ(front->setTexts(table), EngineResult::Ok);
    ASSERT_EQ(reference->setTexts(table), EngineResult::Ok);
    // Same length, so the characters are overwritten in the buffer the table points to; the front
    // must be reading its own copy.
    text.assign(text.size(), 'x');
    EXPECT_STREQ(front->text(0), "!hEH_lOW ");
    EXPECT_EQ(front->text(1), nullptr);
    // As many characters as the capacity are already too many, so the longest text that fits is at
    // most one shorter. A slot number past the last is refused with the same result.
    const std::string tooLong(EngineFront::kTextCapacity, 'a');
    EXPECT_EQ(front->setText(0, tooLong.c_str()), EngineResult::TextTooLong);
    EXPECT_EQ(front->setText(kSpeechTextSlots, "a"), EngineResult::TextTooLong);
    EXPECT_STREQ(front->text(0), "!hEH_lOW ");

    // Channel 15 speaks the text while channel 0 plays program 0, so both the copied text and the
    // copied bank are heard. The block seeds differ on purpose, as block sizes must not matter.
    const std::vector<Msg> song = {{0, 0x9F, 60, 100}, {10, 0x90, 64, 100}, {3000, 0x8F, 60, 0}};
    EXPECT_EQ(renderInBlocks(*front, song, 6000, 4), renderInBlocks(*reference, song, 6000, 5));

    // A bank too short for an offset entry holds no program: notes are silent.
    EXPECT_EQ(front->setBank(bank.data(), 3), EngineResult::Ok);
    EXPECT_EQ(front->core().programCount, 0u);
}

TEST(EngineFront, APatchByteEditIsHeardFromTheNextFrame) {
    const std::vector<uint8_t> bank = testBank();
    auto edited = frontOn(bank);
    auto plain = frontOn(bank);
    const std::vector<Msg> note = {{0, kNoteOn, 60, 100}};
    // 200 samples end inside the second frame, 128 to 255, so the edit that follows can be heard
    // from sample 256 at the earliest.
    std::vector<float> a = renderInBlocks(*edited, note, 200, 1);
    std::vector<float> b = renderInBlocks(*plain, note, 200, 1);
    ASSERT_EQ(a, b);
    ASSERT_EQ(edited->setPatchByte(0, fixture::kOsc1 + 5, 40), EngineResult::Ok);  // oscillator 1 level
    // Keeps the first 200 frames and adds room for 400 more, so that firstDifference counts from
    // the start of the note.
    a.resize(2 * 600);
    b.resize(2 * 600);
    edited->render(a.data() + 2 * 200, 400);
    plain->render(b.data() + 2 * 200, 400);
    EXPECT_EQ(firstDifference(a, b), 256u);  // the frame after the edit's
    // The edit shows in the front's own bank. The bank's first byte is enough to find program 0's
    // patch while its offset is below 256.
    EXPECT_EQ(edited->bank()[edited->bank()[0] + fixture::kOsc1 + 5], 40);

    struct Case {
        int program, index;
        EngineResult expected;
    };
    // The bank has programs 0 and 1 only. In a patch without routes 84 is the last index that can
    // be edited.
    const Case cases[] = {{2, 0, EngineResult::NoSuchProgram},         {-1, 0, EngineResult::NoSuchProgram},
                          {0, 85, EngineResult::NoSuchPatchByte},      {0, 86, EngineResult::NoSuchPatchByte},
                          {0, -1, EngineResult::NoSuchPatchByte},      {1, 84, EngineResult::Ok}};
    for (const Case& c : cases)
        EXPECT_EQ(edited->setPatchByte(c.program, c.index, 1), c.expected) << c.program << " " << c.index;
    fixture::TestPatch routed = sinePatch();
    // One route takes three bytes, indices 86 to 88, so 88 can now be edited and 89 is past the
    // patch's end.
    routed.routes = {{1, 64, 30}};
    const std::vector<uint8_t> routedBank = buildPatchBank({routed});
    ASSERT_EQ(edited->setBank(routedBank.data(), routedBank.size()), EngineResult::Ok);
    EXPECT_EQ(edited->setPatchByte(0, 88, 31), EngineResult::Ok);  // the route's destination
    EXPECT_EQ(edited->setPatchByte(0, 89, 31), EngineResult::NoSuchPatchByte);
}

TEST(EngineFront, SeedsAndTheChannelMaskGoThroughTheFront) {
    const std::vector<uint8_t> bank = testBank();
    // The program change comes first at the same position, so that the note plays the noise patch,
    // whose samples depend on the seeds.
    const std::vector<Msg> noise = {{0, 0xC0, 1, 0}, {0, kNoteOn, 60, 100}};
    auto front = frontOn(bank, 5);
    const std::vector<float> first = renderInBlocks(*front, noise, 1000, 1);
    // reset goes back to the start of the fixed seeds, so the same noise comes out again even with
    // other block sizes.
    front->reset();
    EXPECT_EQ(renderInBlocks(*front, noise, 1000, 2), first);
    front->fixSeeds(6);
    front->reset();
    EXPECT_NE(renderInBlocks(*front, noise, 1000, 3), first);

    front->reset();
    // One bit per channel: ~1u clears bit 0, channel 0, the only one with a note here.
    front->setHeardChannels(kAllChannels & ~1u);
    const std::vector<float> muted = renderInBlocks(*front, noise, 1000, 4);
    EXPECT_TRUE(std::all_of(muted.begin(), muted.end(), [](float x) { return x == 0.0f; }));
}

TEST(EngineFront, ACopyGoesOnAsTheOriginalWithoutIt) {
    auto original = frontOn(testBank());
    const char* table[kSpeechTextSlots] = {"!hEH_lOW !wUHRld_ "};
    ASSERT_EQ(original->setTexts(table), EngineResult::Ok);
    // Leaves a spoken and a sung note held. 3000 is 23 frames of 128 and 56 samples, so the copy
    // is taken in the middle of a frame.
    renderInBlocks(*original, {{0, 0x9F, 60, 100}, {40, 0x90, 64, 100}}, 3000, 1);
    // Still waiting when the copy is made, so the copy must take over the queue as well; without
    // this message its channel 0 would stay louder or softer than the original's.
    ASSERT_EQ(original->queueMessage(7, 0xB0, 7, 60), EngineResult::Ok);

    auto copy = std::make_unique<EngineFront>();
    copy->copyFrom(*original);
    // Positions count from this render's start, not from the beginning of the song.
    const std::vector<Msg> rest = {{2000, 0x8F, 60, 0}, {2100, 0x9F, 62, 100}};
    const std::vector<float> expected = renderInBlocks(*original, rest, 8000, 2);
    // This is the pointer's reset, which destroys the front, not the front's own reset.
    original.reset();  // the copy reads nothing of the original's
    EXPECT_EQ(renderInBlocks(*copy, rest, 8000, 3), expected);
}

}  // namespace
