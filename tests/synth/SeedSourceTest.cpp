/*
 * Collects the noise and random seeds of all voices after an engine init and compares them between
 * inits. A fixed seed must repeat the same set, a free-running source must give a new one, and
 * within one init no two units may share a seed.
 */
#include "synth/SeedSource.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "tests/support/SynthFixture.h"

namespace {

std::multiset<uint32_t> unitSeeds(const SynthEngine& engine) {
    std::multiset<uint32_t> seeds;
    for (const Voice& v : engine.voices) {
        for (const Oscillator& o : v.osc) seeds.insert(o.noiseSeed);
        for (const Lfo& l : v.lfo) seeds.insert(l.randomSeed);
    }
    return seeds;
}

TEST(SeedSource, FixedSeedGivesEveryUnitItsOwnSeedAgainAtEveryInit) {
    fixture::EngineRig rig({fixture::sinePatch()}, 99);
    const std::multiset<uint32_t> first = unitSeeds(*rig.engine);
    // 32 voices with five seeded units each, 160 in all; the multiset keeps duplicates, so a
    // smaller set below reveals a shared seed.
    ASSERT_EQ(first.size(), 32u * 5u);
    EXPECT_EQ(std::set<uint32_t>(first.begin(), first.end()).size(), first.size());
    ASSERT_EQ(rig.engine->init(rig.bank.data(), 44100), EngineResult::Ok);
    EXPECT_EQ(unitSeeds(*rig.engine), first);
    fixture::EngineRig near({fixture::sinePatch()}, 100);
    EXPECT_NE(unitSeeds(*near.engine), first);
}

TEST(SeedSource, FreeRunningSeedsAreDistinctAndChangeFromInitToInit) {
    fixture::EngineRig rig({fixture::sinePatch()});
    rig.engine->seeds.setFreeRunning();
    ASSERT_EQ(rig.engine->init(rig.bank.data(), 44100), EngineResult::Ok);
    const std::multiset<uint32_t> first = unitSeeds(*rig.engine);
    EXPECT_EQ(std::set<uint32_t>(first.begin(), first.end()).size(), first.size());
    ASSERT_EQ(rig.engine->init(rig.bank.data(), 44100), EngineResult::Ok);
    EXPECT_NE(unitSeeds(*rig.engine), first);
}

}  // namespace
