#include "World.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const float justAboveHalf = std::nextafter(0.5F, 1.0F);

class WorldTest : public ::testing::Test {
protected:
    ScratchDirectory scratch;
};

TEST_F(WorldTest, ConstructionEmptiesAnOldScoreFile)
{
    std::ofstream("Score.csv") << "0;0.5;512;512\nstale\n";
    World world;
    EXPECT_EQ(world.generation, 0);
    EXPECT_FALSE(world.scoreFileFailed);
    EXPECT_EQ(readFile("Score.csv"), "");
}

TEST_F(WorldTest, TickReportsClassifiesPaysAndArchives)
{
    struct Case {
        unsigned int nrCooperators;
        const char* consoleLine;
        const char* record;
    };
    // Every organism not chosen as a cooperator holds exactly 0.5, which is a defector's value.
    const Case cases[] = {
        {0, " Num Cooperators: 0\tNum Defectors: 1024\tPercentage: 0\n", "0;0;0;1024\n"},
        {1, " Num Cooperators: 1\tNum Defectors: 1023\tPercentage: 0.0976562\n", "0;0.000976562;1;1023\n"},
        {2, " Num Cooperators: 2\tNum Defectors: 1022\tPercentage: 0.195312\n", "0;0.00195312;2;1022\n"},
        {512, " Num Cooperators: 512\tNum Defectors: 512\tPercentage: 50\n", "0;0.5;512;512\n"},
        {1023, " Num Cooperators: 1023\tNum Defectors: 1\tPercentage: 99.9023\n", "0;0.999023;1023;1\n"},
        {1024, " Num Cooperators: 1024\tNum Defectors: 0\tPercentage: 100\n", "0;1;1024;0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nrCooperators);
        World world;
        for (unsigned int i = 0; i < nrOrganisms; ++i) {
            // Spread the cooperators over the grid rather than bunching them at the front.
            const bool cooperator = (i * 7919U) % nrOrganisms < c.nrCooperators;
            world.grid.organisms[i].genomes[0].value = cooperator ? justAboveHalf : 0.5F;
        }

        CoutCapture console;
        world.Tick();

        EXPECT_EQ(console.text(), c.consoleLine);
        world.scoreFile.flush();
        EXPECT_EQ(readFile("Score.csv"), c.record);

        const float ratio = static_cast<float>(c.nrCooperators) / 1024.0F;
        for (unsigned int i = 0; i < nrOrganisms; ++i) {
            const Organism& organism = world.grid.organisms[i];
            const bool cooperator = organism.genomes[0].value > 0.5F;
            ASSERT_EQ(organism.cooperates, cooperator) << "organism " << i;
            ASSERT_EQ(organism.fitness, cooperator ? ratio : 1.0F + ratio) << "organism " << i;
        }
    }
}

TEST_F(WorldTest, GenerationsDrawInAFixedOrder)
{
    // Construction 1024, then per generation 1024 discarded in Tick and 19 in Evolve.
    const std::vector<int> draws = drawsFromSeed(5, 1024 + 2 * (1024 + 19) + 1);
    World world;
    EXPECT_EQ(world.grid.organisms[0].genomes[0].value, unitValueFromRandOutput(draws[0]));
    EXPECT_EQ(world.grid.organisms[1023].genomes[0].value, unitValueFromRandOutput(draws[1023]));

    CoutCapture console;
    for (int generation = 0; generation < 2; ++generation) {
        world.Tick();
        world.Evolve();
        const size_t firstFresh = 1024 + static_cast<size_t>(generation) * (1024 + 19) + 1024;
        // Fresh values go to 1023 first, then downwards.
        for (unsigned int k = 0; k < 19; ++k) {
            ASSERT_EQ(world.grid.organisms[1023 - k].genomes[0].value,
                      unitValueFromRandOutput(draws[firstFresh + k]))
                << "generation " << generation << ", index " << 1023 - k;
        }
    }
    EXPECT_EQ(world.generation, 2);
    EXPECT_EQ(std::rand(), draws.back()) << "the cycle drew more or fewer values than it should";
}

TEST_F(WorldTest, EvolveRenewsOnlyGenomeZeroOfTheNineteenLowestRanked)
{
    std::srand(11);
    World world;
    CoutCapture console;
    world.Tick();

    Grid ranked = world.grid;
    ranked.sortByFitness();
    const std::vector<int> fresh = drawsFromSeed(static_cast<unsigned int>(std::rand()), 19);

    world.Evolve();

    EXPECT_EQ(world.generation, 1);
    for (unsigned int i = 0; i < nrOrganisms; ++i) {
        const Organism& after = world.grid.organisms[i];
        const Organism& before = ranked.organisms[i];
        // Flag and fitness stay those of the last Tick, even where the genome was renewed.
        ASSERT_EQ(after.cooperates, before.cooperates) << "index " << i;
        ASSERT_EQ(after.fitness, before.fitness) << "index " << i;
        const float expected = i < 1005 ? before.genomes[0].value : unitValueFromRandOutput(fresh[1023 - i]);
        ASSERT_EQ(after.genomes[0].value, expected) << "index " << i;
    }
}

TEST_F(WorldTest, NextCountKeepsSurvivingCooperatorsAndAddsFreshOnes)
{
    // The nineteen lowest ranked are always the cooperators first, so a count below 19
    // is wiped out entirely and only the fresh values decide the next one.
    for (const unsigned int nrCooperators : {0U, 1U, 18U, 19U, 20U, 300U, 1024U}) {
        SCOPED_TRACE(nrCooperators);
        std::srand(3 + nrCooperators);
        World world;
        for (unsigned int i = 0; i < nrOrganisms; ++i) {
            // Cooperators first, so the ranking has to move them to the back.
            world.grid.organisms[i].genomes[0].value = i < nrCooperators ? 0.75F : 0.25F;
        }
        CoutCapture console;
        world.Tick();
        const std::vector<int> fresh = drawsFromSeed(static_cast<unsigned int>(std::rand()), 19);
        world.Evolve();

        const unsigned int freshCooperators = static_cast<unsigned int>(std::count_if(
            fresh.begin(), fresh.end(), [](int draw) { return unitValueFromRandOutput(draw) > 0.5F; }));
        const unsigned int expected = (nrCooperators > 19 ? nrCooperators - 19 : 0) + freshCooperators;
        const auto counted = static_cast<unsigned int>(
            std::count_if(world.grid.organisms.begin(), world.grid.organisms.end(),
                          [](const Organism& organism) { return organism.genomes[0].value > 0.5F; }));
        EXPECT_EQ(counted, expected);
    }
}

} // namespace
