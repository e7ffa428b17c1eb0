#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "synth/speech/SpeechSynth.h"

namespace {

// One stretch of the reader on one frame: which frame, for how many updates.
struct FrameRun {
    int frame;
    int updates;
    bool operator==(const FrameRun&) const = default;
};

std::ostream& operator<<(std::ostream& os, const FrameRun& r) {
    return os << "{" << r.frame << ", " << r.updates << "}";
}

struct SpeechFixture : ::testing::Test {
    std::unique_ptr<SpeechSynth> speech = std::make_unique<SpeechSynth>();
    const char* table[kSpeechTextSlots] = {};

    void load(std::initializer_list<const char*> texts) {
        int i = 0;
        for (const char* t : texts) table[i++] = t;
        speech->setSampleRate(44100);
        speech->setTexts(table);
        speech->init();
    }
    bool held() const { return speech->waitNoteOn || speech->waitNoteOff; }

    // Runs updates until the reader holds at a marker (or `limit` updates) and
    // returns the frames it played, merging consecutive updates on one frame.
    std::vector<FrameRun> runUntilHeld(int limit = 2000) {
        std::vector<FrameRun> runs;
        for (int i = 0; i < limit; ++i) {
            speech->update();
            if (held()) break;
            const bool fresh = startedFrame();
            if (runs.empty() || runs.back().frame != speech->toFrame || fresh)
                runs.push_back({speech->toFrame, 0});
            ++runs.back().updates;
        }
        return runs;
    }
    // A frame that follows itself (frame 18 after frame 18) starts anew when
    // the remaining fraction jumps back up.
    bool startedFrame() {
        const float u = float(speech->stepsLeft * speech->speed + speech->ticksLeft) * speech->blendStep;
        const bool fresh = u > lastFraction;
        lastFraction = u;
        return fresh;
    }
    float lastFraction = 2.0f;
};

}  // namespace

TEST_F(SpeechFixture, TextIsReadInStepWithTheNotes) {
    load({"!DHAX_ "});
    EXPECT_TRUE(runUntilHeld().empty());  // held at "!" on the first update
    EXPECT_TRUE(speech->waitNoteOn);
    speech->noteOn();
    // "dh" is 12, 51, 13 (4, 0 -> 1 and 4 steps of 3 control frames), then "ax".
    EXPECT_EQ(runUntilHeld(), (std::vector<FrameRun>{{12, 12}, {51, 3}, {13, 12}, {0, 12}}));
    EXPECT_TRUE(speech->waitNoteOff);
    // While held, the target set stays as it is.
    const SpeechCoeffs heldTarget = speech->target;
    for (int i = 0; i < 5; ++i) speech->update();
    for (int i = 0; i < kCoeffCount; ++i) EXPECT_EQ(speech->target.values[i], heldTarget.values[i]);
    speech->noteOff();
    // The space (frame 18, 5 steps), then the start-over silence whose first
    // step lasts a single control frame, then "!" again.
    EXPECT_EQ(runUntilHeld(), (std::vector<FrameRun>{{18, 15}, {18, 13}}));
    EXPECT_TRUE(speech->waitNoteOn);
}

TEST_F(SpeechFixture, NamesAreMatchedWithoutCaseAndLongestFirst) {
    struct Case {
        const char* text;
        std::vector<FrameRun> runs;  // up to the first hold
    };
    const Case cases[] = {
        {"dhax_", {{12, 12}, {51, 3}, {13, 12}, {0, 12}}},
        {"DHAX_", {{12, 12}, {51, 3}, {13, 12}, {0, 12}}},
        {"DhAx_", {{12, 12}, {51, 3}, {13, 12}, {0, 12}}},
        // "th" is one phoneme; "tx" is "t" and one character of silence.
        {"th_", {{57, 30}}},
        {"tx_", {{56, 24}, {58, 3}, {59, 12}, {18, 15}}},
        // "b" at its own lengths (frame 8 has duration 0: one step), "r", then
        // "ah" four times as long: frame 60 of 6 steps lasts 24 steps.
        {"br4AH_", {{6, 18}, {7, 3}, {8, 3}, {52, 18}, {60, 72}}},
        // Digits before a marker make the marker one character of silence.
        {"2!ax_", {{18, 30}, {0, 12}}},
        // "0" counts as 1.
        {"0ax_", {{0, 12}}},
    };
    for (const Case& c : cases) {
        load({c.text});
        EXPECT_EQ(runUntilHeld(), c.runs) << c.text;
        lastFraction = 2.0f;
    }
}

TEST_F(SpeechFixture, EmptyAndNullTextsAreSilenceRepeated) {
    for (const char* text : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
        load({text});
        lastFraction = 2.0f;
        const std::vector<FrameRun> runs = runUntilHeld(4 * 13);
        // The first pass reads the end at once: 1 + 4 x 3 control frames, as
        // every pass after it.
        EXPECT_EQ(runs, (std::vector<FrameRun>{{18, 13}, {18, 13}, {18, 13}, {18, 13}}))
            << (text ? "empty" : "null");
    }
}

TEST_F(SpeechFixture, ATextEndingInDigitsIsOneSilentPhonemeThenStartsOver) {
    load({"ax3"});
    // The start-over reads "ax" at once, its first step one control frame long.
    EXPECT_EQ(runUntilHeld(12 + 45 + 10), (std::vector<FrameRun>{{0, 12}, {18, 45}, {0, 10}}));
}

TEST_F(SpeechFixture, NotesThatComeEarlyAreNotRemembered) {
    load({"!ax_ax"});
    speech->noteOff();  // before any "_": lost
    runUntilHeld();
    speech->noteOn();
    speech->noteOff();  // while running "ax": lost as well
    EXPECT_EQ(runUntilHeld(), (std::vector<FrameRun>{{0, 12}}));
    EXPECT_TRUE(speech->waitNoteOff);
    speech->noteOff();
    EXPECT_EQ(runUntilHeld(12), (std::vector<FrameRun>{{0, 12}}));
}

TEST_F(SpeechFixture, ControllersSelectTextsSetSpeedAndScale) {
    load({"ax", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "aa_"});
    for (int i = 0; i < 5; ++i) speech->update();
    // Text 7 from its start, the synthesizer silenced at once.
    speech->control(4, 7);
    EXPECT_EQ(speech->textStart, table[7]);
    EXPECT_EQ(speech->toFrame, kRestFrame);
    EXPECT_EQ(speech->frameSlot, 4);
    for (int i = 0; i < kCoeffCount; ++i) EXPECT_EQ(speech->current.values[i], speech->target.values[i]);
    // 66 sets the speed to 3 and keeps the position; 70 makes a step 7 frames.
    speech->update();
    const char* pos = speech->textPos;
    speech->control(4, 66);
    EXPECT_EQ(speech->speed, 3);
    EXPECT_EQ(speech->textPos, pos);
    speech->control(4, 70);
    EXPECT_EQ(speech->speed, 7);
    const struct {
        int value;
        float scale;
    } scales[] = {{64, 1.0f}, {0, 0.70710677f}, {127, 1.4065760f}};
    for (const auto& s : scales) {
        speech->control(5, s.value);
        EXPECT_FLOAT_EQ(speech->formantScale, s.scale) << s.value;
    }
    // Other numbers change nothing; neither setting is touched by a reset.
    speech->control(3, 10);
    speech->control(4, 0);
    EXPECT_EQ(speech->speed, 7);
    EXPECT_FLOAT_EQ(speech->formantScale, 1.4065760f);
}

TEST_F(SpeechFixture, SpeedZeroStaysFiniteAndSpeaksAtOneFramePerStep) {
    // "b" then "aa": frames 6, 7, 8 and 4 of 6, 1, 0 -> 1 and 15 steps.
    load({"baa_"});
    speech->control(4, 63);
    EXPECT_EQ(speech->speed, 0);
    for (int i = 0; i < 40 && !held(); ++i) {
        speech->update();
        for (float v : speech->target.values) ASSERT_TRUE(std::isfinite(v)) << "update " << i;
    }
    EXPECT_TRUE(speech->waitNoteOff);
    // One control frame per step, as at speed 1.
    load({"baa_"});
    speech->control(4, 63);
    lastFraction = 2.0f;
    std::vector<FrameRun> runs;
    for (int i = 0; i < 40 && !held(); ++i) {
        speech->update();
        if (held()) break;
        if (runs.empty() || runs.back().frame != speech->toFrame) runs.push_back({speech->toFrame, 0});
        ++runs.back().updates;
    }
    EXPECT_EQ(runs, (std::vector<FrameRun>{{6, 6}, {7, 1}, {8, 1}, {4, 15}}));
}

TEST_F(SpeechFixture, SetTextsRewindsWithoutResetting) {
    load({"!ax_"});
    runUntilHeld();
    ASSERT_TRUE(speech->waitNoteOn);
    const char* other[kSpeechTextSlots] = {"uw_"};
    speech->setTexts(other);
    EXPECT_TRUE(speech->waitNoteOn);  // a held reader stays held
    EXPECT_EQ(speech->textPos, other[0]);
    speech->noteOn();
    EXPECT_EQ(runUntilHeld(), (std::vector<FrameRun>{{61, 27}}));
}

// ---- Synthesis ----

TEST_F(SpeechFixture, NoiseSequenceRestartsAtEveryReset) {
    const float expected[] = {-0.14433759f, -0.050764635f, 0.19054312f, 0.37532330f};
    load({"ax"});
    for (int round = 0; round < 2; ++round) {
        for (float e : expected) EXPECT_FLOAT_EQ(speech->nextNoise(), e) << "round " << round;
        for (int i = 0; i < 1000; ++i) speech->nextNoise();
        speech->reset();
    }
}

TEST_F(SpeechFixture, OutputIsMonoAndIgnoresTheRightInput) {
    load({"ax"});
    auto twin = std::make_unique<SpeechSynth>(*speech);
    std::vector<float> a(256), b(256);
    for (int frame = 0; frame < 20; ++frame) {
        speech->update();
        twin->update();
        for (int j = 0; j < 128; ++j) {
            const float x = std::sin(0.05f * float(frame * 128 + j));
            a[2 * j] = b[2 * j] = x;
            a[2 * j + 1] = 0.0f;
            b[2 * j + 1] = 123.0f * x + 7.0f;
        }
        speech->render(a.data(), 128);
        twin->render(b.data(), 128);
        for (int j = 0; j < 128; ++j) {
            ASSERT_EQ(a[2 * j], a[2 * j + 1]) << frame << ":" << j;
            ASSERT_EQ(a[2 * j], b[2 * j]) << frame << ":" << j;
        }
    }
}

TEST_F(SpeechFixture, SilentInputOnTheRestFrameGivesTinyNoise) {
    load({""});
    std::vector<float> buf(256, 0.0f);
    double energy = 0.0, peak = 0.0;
    for (int frame = 0; frame < 10; ++frame) {
        speech->update();
        std::fill(buf.begin(), buf.end(), 0.0f);
        speech->render(buf.data(), 128);
        for (float v : buf) {
            energy += double(v) * v;
            peak = std::max(peak, double(std::fabs(v)));
        }
    }
    EXPECT_GT(energy, 0.0);
    EXPECT_LT(peak, 1e-3);
}

TEST_F(SpeechFixture, GlideAddsZerosWhenCurrentIsTarget) {
    load({"ax"});
    const SpeechCoeffs rest = speech->current;
    std::vector<float> buf(256, 0.5f);
    speech->render(buf.data(), 128);
    for (int i = 0; i < kCoeffCount; ++i) EXPECT_EQ(speech->current.values[i], rest.values[i]) << i;
    // After an update the current set reaches the new target over one frame.
    speech->update();
    speech->render(buf.data(), 128);
    for (int i = 0; i < kCoeffCount; ++i)
        EXPECT_NEAR(speech->current.values[i], speech->target.values[i],
                    1e-5f * std::fabs(speech->target.values[i]) + 1e-9f)
            << i;
}
