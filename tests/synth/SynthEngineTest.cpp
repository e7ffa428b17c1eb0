#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>

#include "synth/SynthEngine.h"

TEST(SynthEngine, RateConstantsAt44100) {
    auto engine = std::make_unique<SynthEngine>();
    static const uint8_t bank[4 + 86] = {4, 0, 0, 0};
    ASSERT_EQ(engine->init(bank, 44100), EngineResult::Ok);
    EXPECT_EQ(engine->getFrameLength(), 128);
    EXPECT_EQ(engine->rates.rateRatio, 1.0f);
    EXPECT_EQ(engine->rates.phaseStep60, 12740060.0f);
}

#include <cfenv>
#include <cmath>
#include <cstring>
#include <vector>
#include <xmmintrin.h>

#include "player/ImageWriter.h"
#include "synth/FrameStages.h"
#include "tests/support/SynthFixture.h"

namespace {

// A sustained saw on every program, heard through a neutral master section.
struct Engine : ::testing::Test {
    std::vector<uint8_t> bank;
    std::unique_ptr<SynthEngine> engine = std::make_unique<SynthEngine>();
    const std::array<uint8_t, kGlobalBlockSize> globals = neutralGlobalBlock();

    void SetUp() override { build(64); }
    void build(uint8_t chorusMix) {
        PatchBytes p;
        p.voice[0] = 64;   // centre
        p.voice[1] = 64;   // no transpose
        p.voice[4] = 64;
        p.voice[5] = 64;
        p.voice[2] = 1;    // oscillator 1: saw
        p.voice[6] = 128;
        p.voice[7] = 100;
        p.voice[34] = 100; // sustain
        p.voice[35] = 64;  // held
        p.voice[36] = 40;  // short release
        p.voice[37] = 100;
        p.channel[0] = 100;
        p.channel[9] = chorusMix;  // 64: chorus off
        p.channel[10] = 64;
        p.polyphony = 8;
        bank = buildPatchBank({p});
        restart();
    }
    void restart() {
        engine->seeds.setFixed(7);
        ASSERT_EQ(engine->init(bank.data(), 44100), EngineResult::Ok);
        engine->setGlobalParams(globals.data());
    }
    void send(std::vector<uint8_t> bytes) {
        bytes.push_back(0xFD);
        engine->processEvents(bytes.data());
    }
    std::vector<float> render(uint32_t n) {
        std::vector<float> out(2 * size_t(n));
        engine->render(out.data(), n, nullptr, 0);
        return out;
    }
};

bool silent(const std::vector<float>& v, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (v[i] != 0.0f) return false;
    return true;
}

TEST_F(Engine, PiecesOfAnyLengthJoinIntoOneSignal) {
    send({0x90, 48, 100, 0x93, 67, 90});
    const std::vector<float> whole = render(1000);
    ASSERT_FALSE(silent(whole, 0, whole.size()));

    restart();
    send({0x90, 48, 100, 0x93, 67, 90});
    std::vector<float> pieces;
    const uint32_t lengths[] = {1, 127, 128, 129, 615};
    for (uint32_t n : lengths) {
        const std::vector<float> piece = render(n);
        pieces.insert(pieces.end(), piece.begin(), piece.end());
    }
    ASSERT_EQ(pieces.size(), whole.size());
    EXPECT_EQ(std::memcmp(pieces.data(), whole.data(), whole.size() * sizeof(float)), 0);

    // The planar form, stored and then added, gives the same samples.
    restart();
    send({0x90, 48, 100, 0x93, 67, 90});
    std::vector<float> left(1000, 0.0f), right(1000, 0.0f);
    engine->render(left.data(), 1000, right.data(), 0);
    for (size_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(left[i], whole[2 * i]);
        ASSERT_EQ(right[i], whole[2 * i + 1]);
    }
    restart();
    send({0x90, 48, 100, 0x93, 67, 90});
    std::vector<float> sum(1000, 1.0f), sumRight(1000, 1.0f);
    engine->render(sum.data(), 1000, sumRight.data(), 1);
    EXPECT_EQ(sum[500], 1.0f + whole[1000]);
}

TEST_F(Engine, NoteOnInsideAFrameIsHeardAtTheNextBoundary) {
    const std::vector<float> before = render(50);
    EXPECT_EQ(engine->samplesLeft, 78);
    send({0x90, 60, 100});
    const std::vector<float> rest = render(78);
    const std::vector<float> next = render(128);
    EXPECT_TRUE(silent(before, 0, before.size()));
    EXPECT_TRUE(silent(rest, 0, rest.size()));
    EXPECT_FALSE(silent(next, 0, next.size()));
}

// An event inside a frame acts at the next boundary, one on a boundary at
// that boundary: whole frames with the events at those frames sound as the
// calls broken at the events do.
TEST_F(Engine, FramesWithTheirEventsSoundAsCallsBrokenAtTheEvents) {
    const uint8_t strike[] = {0x90, 48, 100, 0x93, 67, 90, 0xFD};
    const uint8_t release[] = {0x80, 48, 0, 0xFD};
    const uint8_t again[] = {0x90, 55, 80, 0xFD};
    std::vector<float> calls = render(300);
    engine->processEvents(strike);
    for (uint32_t n : {212u, 640u}) {
        const std::vector<float> piece = render(n);
        calls.insert(calls.end(), piece.begin(), piece.end());
        engine->processEvents(n == 212u ? release : again);
    }
    const std::vector<float> rest = render(896);
    calls.insert(calls.end(), rest.begin(), rest.end());

    restart();
    const FrameEvent events[] = {{3, strike}, {4, release}, {9, again}};
    std::vector<float> frames(calls.size());
    ASSERT_TRUE(engine->renderFrames(frames.data(), 16, events, 3));
    EXPECT_FALSE(silent(calls, 0, calls.size()));
    EXPECT_EQ(std::memcmp(frames.data(), calls.data(), calls.size() * sizeof(float)), 0);
}

TEST_F(Engine, EndedVoicesAreFreedAndIdleChannelsStandStill) {
    build(100);  // a running chorus, whose positions move while the channel sounds
    send({0x92, 60, 100});
    render(128 * 4);
    const Channel whileSounding = engine->channels[2];
    send({0x92, 60, 0});
    int frames = 0;
    while (engine->voiceChannel[0] != -1 && frames < 2000) {
        render(128);
        ++frames;
    }
    ASSERT_EQ(engine->voiceChannel[0], -1) << "the release never ended";
    const Channel atRest = engine->channels[2];
    render(128 * 20);
    EXPECT_EQ(std::memcmp(&atRest, &engine->channels[2], sizeof(Channel)), 0);
    EXPECT_NE(std::memcmp(&whileSounding, &atRest, sizeof(Channel)), 0);
}

TEST_F(Engine, VoiceCountsAndPrograms) {
    engine->voiceChannel[0] = 3;
    engine->voiceChannel[5] = 3;
    engine->voiceChannel[9] = 0;
    uint32_t counts[kChannelCount + 1];
    engine->getVoiceCounts(counts);
    for (int c = 0; c < kChannelCount; ++c) EXPECT_EQ(counts[c], c == 3 ? 2u : c == 0 ? 1u : 0u) << c;
    EXPECT_EQ(counts[kChannelCount], 3u);
    send({0xC4, 9});
    uint32_t programs[kChannelCount];
    engine->getChannelPrograms(programs);
    EXPECT_EQ(programs[4], 9u);
    EXPECT_EQ(programs[3], 0u);
}

TEST_F(Engine, CallersFloatingPointSettingIsRestored) {
    send({0x90, 60, 100});
    const unsigned mxcsr = _mm_getcsr();
    std::fesetround(FE_UPWARD);
    _mm_setcsr(_mm_getcsr() | 0x8040);  // flush-to-zero and denormals-are-zero on
    const unsigned callers = _mm_getcsr();
    const std::vector<float> out = render(300);
    send({0x80, 60, 0});
    EXPECT_EQ(_mm_getcsr(), callers);
    _mm_setcsr(mxcsr);
    std::fesetround(FE_TONEAREST);

    restart();
    send({0x90, 60, 100});
    const std::vector<float> plain = render(300);
    EXPECT_EQ(std::memcmp(out.data(), plain.data(), out.size() * sizeof(float)), 0);
}

}  // namespace

namespace {

double rms(const std::vector<float>& x, size_t from) {
    double sum = 0.0;
    for (size_t i = from; i < x.size(); ++i) sum += double(x[i]) * double(x[i]);
    return std::sqrt(sum / double(x.size() - from));
}

}  // namespace

// Values beyond the 0 to 128 scale that a raw image may hold drive a unit
// unstable. Its output never reaches the mix as infinity or NaN, which the
// shared effects would spread over the whole song: the unit is cleared, the
// song plays on, and a voice that ran away leaves no trace once cleared.
TEST(SynthEngineGuard, AUnitThatRunsAwayIsClearedAndTheSongPlaysOn) {
    using Globals = std::array<uint8_t, kGlobalParamCount>;
    struct Case {
        const char* name;
        void (*spoil)(fixture::TestPatch&, Globals&);
        bool leavesNoTrace;  // the unit ends: afterwards the song sounds as without it
    };
    const Case cases[] = {
        {"voice filter cutoff 132",
         [](fixture::TestPatch& p, Globals&) {
             p.voice[fixture::kFilter1] = 1;
             p.voice[fixture::kFilter1 + 1] = 132;
         },
         true},
        {"chorus feedback 255",
         [](fixture::TestPatch& p, Globals&) {
             p.channel[9] = 128;
             p.channel[10] = 255;
         },
         false},
        {"global delay feedback 255",
         [](fixture::TestPatch& p, Globals& g) {
             p.channel[2] = 128;
             g[4] = 128;
             g[5] = 255;
         },
         false},
    };
    constexpr uint32_t kFrames = 3 * 44100;
    constexpr size_t kLate = 2 * 2 * 44100;  // the last second
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::TestPatch bad = fixture::sinePatch();
        Globals globals = fixture::neutralGlobals();
        c.spoil(bad, globals);
        auto renderSong = [&](bool withBad) {
            fixture::EngineRig rig({fixture::sinePatch(), bad});
            rig.globals = globals;
            rig.engine->setGlobalParams(rig.globals.data());
            rig.program(0, 1);
            if (withBad) rig.noteOn(0, 60);
            rig.noteOn(1, 67);
            return rig.render(kFrames);
        };
        const std::vector<float> song = renderSong(true);
        for (size_t i = 0; i < song.size(); ++i) ASSERT_TRUE(std::isfinite(song[i])) << "sample " << i;
        const std::vector<float> alone = renderSong(false);
        EXPECT_GT(rms(alone, kLate), 0.1);
        EXPECT_GT(rms(song, kLate), 0.5 * rms(alone, kLate));
        if (c.leavesNoTrace) {
            EXPECT_NEAR(rms(song, kLate), rms(alone, kLate), 1e-3 * rms(alone, kLate));
        }
    }
}

// A voice that runs away while another voice of its channel sounds is left
// out of the channel's sum: heard alone, the channel sounds to the bit as
// another channel playing only the tame voice does.
TEST(SynthEngineGuard, AVoiceThatRunsAwayIsLeftOutOfItsChannel) {
    fixture::TestPatch filtered = fixture::sinePatch();
    filtered.voice[fixture::kFilter1] = 1;  // low-pass
    filtered.voice[fixture::kFilter1 + 1] = 100;
    auto renderHeard = [&](int heard) {
        fixture::EngineRig rig({filtered});
        rig.engine->channelMask = 1u << heard;
        rig.noteOn(0, 60);
        rig.noteOn(1, 60);
        rig.noteOn(0, 67);
        for (int v = 0; v < kVoiceCount; ++v)
            if (rig.engine->voiceChannel[v] == 0 && rig.engine->voices[v].note == 67)
                rig.engine->voices[v].filter[0].low = 1e30f;
        return rig.render(4096);
    };
    const std::vector<float> spoiled = renderHeard(0), tame = renderHeard(1);
    EXPECT_GT(rms(tame, 0), 0.01);
    ASSERT_EQ(spoiled.size(), tame.size());
    EXPECT_EQ(std::memcmp(spoiled.data(), tame.data(), tame.size() * sizeof(float)), 0);
}

namespace {

// Runs a frame's pieces on the test's thread in the order furthest from the
// engine's own that the plan allows: always the last free piece. A piece the
// plan lets start too early sounds different here.
struct ReversedSplit {
    int runs = 0;
    int longestPlan = 0;
    bool planSound = true;

    static void run(void* context, const WorkPlan& plan) {
        auto& self = *static_cast<ReversedSplit*>(context);
        ++self.runs;
        self.longestPlan = std::max(self.longestPlan, plan.count);
        std::vector<int> waits(plan.waits, plan.waits + plan.count);
        std::vector<bool> done(size_t(plan.count), false);
        for (int ran = 0; ran < plan.count; ++ran) {
            int k = plan.count - 1;
            while (k >= 0 && (done[size_t(k)] || waits[size_t(k)] != 0)) --k;
            if (k < 0 || plan.lanes[k] < 0 || plan.lanes[k] >= kSplitWidth) {
                self.planSound = false;
                return;
            }
            plan.piece(plan.work, k);
            done[size_t(k)] = true;
            for (int i = plan.firstFollower[k]; i < plan.firstFollower[k + 1]; ++i) --waits[size_t(plan.followers[i])];
        }
    }
    static constexpr int kSplitWidth = 4;
};

}  // namespace

// Voices on several channels, notes starting and ending, the speech channel
// among them, a voice and a strip that run away (and are silenced, drawing
// new seeds for noise heard later) while other channels render ahead, in
// long and short calls: split into pieces and run in any order the plan
// allows, the samples are those of the engine on its own.
TEST(SynthEngineSplit, PiecesInAnyOrderThePlanAllowsGiveTheSameSamples) {
    auto renderSong = [](ReversedSplit* split) {
        fixture::TestPatch ending = fixture::sinePatch();
        ending.voice[fixture::kEnv1 + 3] = 1;  // sustain time: ends by itself
        ending.voice[fixture::kOsc2] = 4;      // noise
        ending.voice[fixture::kOsc2 + 5] = 20;
        ending.channel[9] = 100;  // chorus on
        // Voices whose filter runs away in their first frame, or their ninth.
        fixture::TestPatch wildVoice = fixture::sinePatch();
        wildVoice.voice[fixture::kFilter1] = 1;
        wildVoice.voice[fixture::kFilter1 + 1] = 133;
        fixture::TestPatch laterWildVoice = wildVoice;
        laterWildVoice.voice[fixture::kFilter1 + 1] = 132;
        fixture::TestPatch wildStrip = fixture::sinePatch();
        wildStrip.channel[9] = 128;
        wildStrip.channel[10] = 255;
        fixture::EngineRig rig({fixture::sinePatch(), ending, wildVoice, laterWildVoice, wildStrip});
        if (split) rig.engine->workSplit = {&ReversedSplit::run, split, ReversedSplit::kSplitWidth};
        for (int c : {1, 4, 15}) rig.program(c, 1);
        rig.program(6, 2);
        rig.program(11, 3);
        rig.program(9, 4);
        struct Call {
            uint32_t samples;
            std::vector<int> struck;
        };
        // The voice struck on channel 11 in the third call runs away two
        // frames into the fifth call, whose first frame has one on channel 6.
        const Call calls[] = {{3000, {0, 1, 4, 15, 6, 9}}, {1, {0, 1, 4, 15}}, {700, {0, 1, 4, 15, 11}},
                              {129, {0, 1, 4, 15}},        {5000, {0, 1, 4, 15, 6, 9}}, {2000, {0, 1, 4, 15, 6, 11}}};
        std::vector<float> out;
        int note = 40;
        for (const Call& call : calls) {
            for (int c : call.struck) rig.noteOn(c, note++);
            for (int k = 0; k < 5; ++k) rig.noteOn(0, note++);
            const std::vector<float> part = rig.render(call.samples);
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    };
    ReversedSplit split;
    const std::vector<float> alone = renderSong(nullptr);
    const std::vector<float> inPieces = renderSong(&split);
    EXPECT_TRUE(split.planSound);
    EXPECT_GT(split.longestPlan, 4 * (ReversedSplit::kSplitWidth + 1));  // frames rendered ahead
    ASSERT_EQ(inPieces.size(), alone.size());
    EXPECT_EQ(std::memcmp(inPieces.data(), alone.data(), alone.size() * sizeof(float)), 0);
    EXPECT_GT(rms(alone, 0), 0.01);
}

namespace {

// A song of many frames for renderFrames, on an engine with or without the
// reversed split (and then the stages' memory): notes on four channels, the
// speech channel among them, that steal (polyphony 3) and end by themselves,
// controllers that the routes read, program changes, all sound off on noise
// voices (new seeds) and all notes off, several streams naming one frame.
struct StagedSong {
    std::vector<std::vector<uint8_t>> streams;
    std::vector<FrameEvent> events;  // frames from the song's start

    static constexpr int kFrames = 700;

    StagedSong() {
        uint32_t state = 12345;
        auto next = [&state](uint32_t range) {
            state = state * 1664525u + 1013904223u;
            return (state >> 8) % range;
        };
        const int channels[] = {0, 1, 3, kSpeechChannel};
        std::vector<std::pair<int, std::vector<uint8_t>>> song;
        for (int f = 0; f < kFrames; f += 1 + int(next(9))) {
            std::vector<uint8_t> bytes;
            const int c = channels[next(4)];
            const uint32_t kind = next(16);
            if (kind < 8) {
                bytes = {uint8_t(0x90 | c), uint8_t(40 + next(30)), uint8_t(30 + next(90)), uint8_t(50 + next(20)), 90};
            } else if (kind < 11) {
                bytes = {uint8_t(0x80 | c), uint8_t(40 + next(30)), 0, uint8_t(0x90 | c), uint8_t(40 + next(30)), 0};
            } else if (kind < 13) {
                bytes = {uint8_t(0xB0 | c), uint8_t(next(2) ? 1 : 7), uint8_t(next(128))};
            } else if (kind == 13) {
                bytes = {uint8_t(0xC0 | c), uint8_t(next(3))};  // not the wild one
            } else if (kind == 14) {
                bytes = {0xB1, 120, 0};  // all sound off on the noise channel
            } else {
                bytes = {uint8_t(0xB0 | c), 123, 0};
            }
            bytes.push_back(kEndOfStream);
            song.emplace_back(f, bytes);
            if (next(5) == 0) song.emplace_back(f, std::vector<uint8_t>{uint8_t(0x90 | c), 72, 100, kEndOfStream});
        }
        streams.reserve(song.size());
        for (auto& [frame, bytes] : song) {
            streams.push_back(bytes);
            events.push_back({frame, streams.back().data()});
        }
    }

    // The patches: a filtered sine whose cutoff the modulation wheel and
    // whose pan an LFO moves; one with noise that fades out by itself, its
    // detune on envelope 2; one whose sample-and-hold LFO moves its cutoff;
    // and one whose filter runs away.
    static std::vector<fixture::TestPatch> patches() {
        fixture::TestPatch wheel = fixture::sinePatch();
        wheel.polyphony = 3;
        wheel.voice[fixture::kFilter1] = 1;
        wheel.voice[fixture::kFilter1 + 1] = 90;
        wheel.voice[fixture::kLfo1] = 3;
        wheel.voice[fixture::kLfo1 + 3] = 90;
        wheel.voice[fixture::kLfo1 + 6] = 40;
        wheel.routes = {{1, 100, fixture::kFilter1 + 1}, {10, 90, fixture::kPan}};
        wheel.channel[9] = 100;  // chorus on
        fixture::TestPatch ending = fixture::sinePatch();
        ending.polyphony = 3;
        ending.voice[fixture::kEnv1 + 3] = 20;  // sustain time: fades out
        ending.voice[fixture::kOsc2] = 4;       // noise
        ending.voice[fixture::kOsc2 + 5] = 60;
        ending.routes = {{9, 80, fixture::kOsc1 + 3}};
        fixture::TestPatch held = fixture::sinePatch();
        held.voice[fixture::kFilter1] = 1;
        held.voice[fixture::kFilter1 + 1] = 70;
        held.voice[fixture::kOsc3] = 4;
        held.voice[fixture::kOsc3 + 5] = 30;
        held.voice[fixture::kLfo1] = 4;
        held.voice[fixture::kLfo1 + 3] = 100;
        held.voice[fixture::kLfo1 + 6] = 60;
        held.routes = {{10, 100, fixture::kFilter1 + 1}, {7, 30, fixture::kOsc1 + 5}};
        fixture::TestPatch wild = fixture::sinePatch();
        wild.voice[fixture::kFilter1] = 1;
        wild.voice[fixture::kFilter1 + 1] = 133;
        return {wheel, ending, held, wild};
    }

    // The song in calls of these many frames, then a classic render.
    static std::vector<float> render(ReversedSplit* split, const StagedSong& song, const std::vector<int>& calls,
                                     std::vector<bool>& results) {
        fixture::EngineRig rig(patches());
        auto stages = std::make_unique<FrameStages>();
        if (split) {
            rig.engine->workSplit = {&ReversedSplit::run, split, ReversedSplit::kSplitWidth};
            rig.engine->frameStages = stages.get();
        }
        rig.program(1, 1);
        rig.program(3, 2);
        const int n = rig.engine->getFrameLength();
        std::vector<float> out;
        int from = 0;
        for (int frames : calls) {
            std::vector<FrameEvent> events;
            for (const FrameEvent& e : song.events)
                if (e.frame >= from && e.frame < from + frames) events.push_back({e.frame - from, e.stream});
            std::vector<float> part(2 * size_t(frames) * size_t(n));
            results.push_back(rig.engine->renderFrames(part.data(), frames, events.data(), int(events.size())));
            out.insert(out.end(), part.begin(), part.end());
            from += frames;
        }
        const std::vector<float> after = rig.render(20000);
        out.insert(out.end(), after.begin(), after.end());
        return out;
    }
};

}  // namespace

// Rendered in stages (the control pass, the voice and channel groups and
// the mixes of chunks of frames) in any order the plan allows, a song's
// frames are those of the engine frame by frame, and the engine goes on as
// that one does.
TEST(SynthEngineSplit, StagedFramesSoundAsFramesOneByOne) {
    const StagedSong song;
    const std::vector<int> calls = {3, 1, 296, 400};
    std::vector<bool> aloneResults, stagedResults;
    ReversedSplit split;
    const std::vector<float> alone = StagedSong::render(nullptr, song, calls, aloneResults);
    const std::vector<float> staged = StagedSong::render(&split, song, calls, stagedResults);
    EXPECT_TRUE(split.planSound);
    EXPECT_GT(split.longestPlan, 4 * (ReversedSplit::kSplitWidth + 2));  // chunks rendered ahead
    for (bool result : stagedResults) EXPECT_TRUE(result);
    ASSERT_EQ(staged.size(), alone.size());
    EXPECT_GT(rms(alone, 0), 0.01);
    size_t first = 0;
    while (first < alone.size() && std::memcmp(&alone[first], &staged[first], sizeof(float)) == 0) ++first;
    EXPECT_EQ(first, alone.size()) << "first difference at frame " << first / 2 / 128;
}

// A voice or a strip that runs away in a staged call: the call says the
// engine could not render it so. The voice's amplifier is shut, so that
// only its own watch sees it; the call ends at the frame it is caught in.
// Among chords on three more channels, the voices go with their channels'
// strips, and the runaway voice is summed where it is rendered.
TEST(SynthEngineSplit, AStagedCallWithARunawayFails) {
    fixture::TestPatch wildVoice = fixture::sinePatch();
    wildVoice.voice[fixture::kFilter1] = 1;
    wildVoice.voice[fixture::kFilter1 + 1] = 132;
    wildVoice.voice[fixture::kEnv1 + 5] = 0;  // no gain
    fixture::TestPatch wildStrip = fixture::sinePatch();
    wildStrip.channel[9] = 128;
    wildStrip.channel[10] = 255;
    const uint8_t strike[] = {0x92, 60, 100, 0x90, 64, 100, kEndOfStream};
    const uint8_t crowd[] = {0x92, 60, 100, 0x90, 64, 100, 0x90, 67, 100, 0x90, 71, 100, 0x91, 60, 100, 0x91, 63,
                             100, 0x91, 67, 100, 0x93, 48, 100, 0x93, 55, 100, 0x93, 59, 100, kEndOfStream};
    struct Case {
        fixture::TestPatch wild;
        bool voiceIsSilenced;
        const uint8_t* notes;
    };
    for (const auto& [wild, voiceIsSilenced, notes] :
         {Case{wildVoice, true, strike}, Case{wildStrip, false, strike}, Case{wildVoice, true, crowd}}) {
        const FrameEvent events[] = {{5, notes}};
        // Frame by frame, up to the frame where the unit is silenced.
        fixture::EngineRig alone({fixture::sinePatch(), wild});
        alone.program(2, 1);
        int frames = 0;
        std::vector<float> out(2 * 128 * 1001);
        for (; frames < 1000; ++frames) {
            if (frames == 5) alone.engine->processEvents(notes);
            alone.engine->render(out.data(), 128, nullptr, 0);
            const SynthEngine::StripOutput& strip = alone.engine->stripOutputs[0][2];
            if (frames > 5 && (alone.engine->voiceChannel[0] != 2 || (strip.held && !strip.tame))) break;
        }
        ASSERT_LT(frames, 1000);
        EXPECT_EQ(alone.engine->voiceChannel[0] != 2, voiceIsSilenced);
        fixture::EngineRig rig({fixture::sinePatch(), wild});
        auto stages = std::make_unique<FrameStages>();
        ReversedSplit split;
        rig.engine->workSplit = {&ReversedSplit::run, &split, ReversedSplit::kSplitWidth};
        rig.engine->frameStages = stages.get();
        rig.program(2, 1);
        // The crowd's groups are planned once its voices sound, in a call
        // after the one that starts them.
        const int first = notes == crowd ? 6 : 0;
        ASSERT_GT(frames, first);
        if (first > 0) {
            ASSERT_TRUE(rig.engine->renderFrames(out.data(), first, events, 1));
        }
        EXPECT_FALSE(rig.engine->renderFrames(out.data(), frames + 1 - first, events, first > 0 ? 0 : 1));
        EXPECT_EQ(stages->channelPlans, notes == crowd);
    }
}
