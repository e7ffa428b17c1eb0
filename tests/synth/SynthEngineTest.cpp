#include <gtest/gtest.h>

#include <memory>

#include "synth/SynthEngine.h"

TEST(SynthEngine, RateConstantsAt44100) {
    auto engine = std::make_unique<SynthEngine>();
    static const uint8_t bank[4 + 86] = {4, 0, 0, 0};
    engine->init(bank, 44100);
    EXPECT_EQ(engine->getFrameLength(), 128);
    EXPECT_EQ(engine->rates.rateRatio, 1.0f);
    EXPECT_EQ(engine->rates.phaseStep60, 12740060.0f);
}
