#include "World.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// Every expectation below is taken from the model's named constants, so that the tests
// check a changed model as it now is.
constexpr unsigned int last = nrOrganisms - 1;
constexpr unsigned int firstRenewed = nrOrganisms - nrRenewed;
// The two genome values nearest the threshold: the smallest a cooperator can hold, and the
// threshold itself, which is a defector's.
const float cooperatorValue = std::nextafter(cooperationThreshold, 1.0F);
constexpr float defectorValue = cooperationThreshold;

bool isCooperatorValue(float value)
{
    return value > cooperationThreshold;
}

// A number as the streams' default format writes it: C's %g.
std::string formatGeneral(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

int drawCount(unsigned int count)
{
    return static_cast<int>(count);
}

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

// A number of cooperators, named for its place among the model's counts.
struct CountCase {
    const char* name;
    unsigned int nrCooperators;
};

void PrintTo(const CountCase& c, std::ostream* out)
{
    *out << c.name << " (" << c.nrCooperators << ")";
}

std::string nameOf(const ::testing::TestParamInfo<CountCase>& info)
{
    return info.param.name;
}

class Tick : public ::testing::TestWithParam<CountCase> {
protected:
    ScratchDirectory scratch;
};

// The console line and the record give the counts and the share as the streams' default
// format writes them; every organism is classified and paid by its genome value.
TEST_P(Tick, ReportsClassifiesPaysAndArchives)
{
    const unsigned int nrCooperators = GetParam().nrCooperators;
    if (nrCooperators > nrOrganisms) {
        GTEST_SKIP() << "this model's population is smaller than the count";
    }
    World world;
    for (unsigned int i = 0; i < nrOrganisms; ++i) {
        // Spread the cooperators over the grid rather than bunching them at the front.
        const bool cooperator = (i * 7919U) % nrOrganisms < nrCooperators;
        world.grid.organisms[i].genomes[0].value = cooperator ? cooperatorValue : defectorValue;
    }

    CoutCapture console;
    world.Tick();

    const float ratio = static_cast<float>(nrCooperators) / static_cast<float>(nrOrganisms);
    const unsigned int nrDefectors = nrOrganisms - nrCooperators;
    EXPECT_EQ(console.text(),
              " Num Cooperators: " + std::to_string(nrCooperators) + "\tNum Defectors: "
                  + std::to_string(nrDefectors) + "\tPercentage: " + formatGeneral(ratio * 100.0F) + "\n");
    world.scoreFile.flush();
    EXPECT_EQ(readFile("Score.csv"),
              "0;" + formatGeneral(ratio) + ";" + std::to_string(nrCooperators) + ";"
                  + std::to_string(nrDefectors) + "\n");

    for (unsigned int i = 0; i < nrOrganisms; ++i) {
        const Organism& organism = world.grid.organisms[i];
        const bool cooperator = isCooperatorValue(organism.genomes[0].value);
        ASSERT_EQ(organism.cooperates, cooperator) << "organism " << i;
        ASSERT_EQ(organism.fitness, cooperator ? ratio : defectorBonus + ratio) << "organism " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(, Tick,
                         ::testing::Values(CountCase{"NoCooperators", 0U}, CountCase{"OneCooperator", 1U},
                                           CountCase{"TwoCooperators", 2U},
                                           CountCase{"HalfCooperators", nrOrganisms / 2},
                                           CountCase{"AllButOne", last},
                                           CountCase{"AllCooperators", nrOrganisms}),
                         nameOf);

TEST_F(WorldTest, GenerationsDrawInAFixedOrder)
{
    // Construction one per organism, then per generation one per organism discarded in Tick
    // and one per renewed organism in Evolve.
    const std::vector<int> draws =
        drawsFromSeed(5, drawCount(nrOrganisms + 2 * (nrOrganisms + nrRenewed) + 1));
    World world;
    EXPECT_EQ(world.grid.organisms[0].genomes[0].value, unitValueFromRandOutput(draws[0]));
    EXPECT_EQ(world.grid.organisms[last].genomes[0].value, unitValueFromRandOutput(draws[last]));

    CoutCapture console;
    for (int generation = 0; generation < 2; ++generation) {
        world.Tick();
        world.Evolve();
        const size_t firstFresh =
            nrOrganisms + static_cast<size_t>(generation) * (nrOrganisms + nrRenewed) + nrOrganisms;
        // Fresh values go to the last index first, then downwards.
        for (unsigned int k = 0; k < nrRenewed; ++k) {
            ASSERT_EQ(world.grid.organisms[last - k].genomes[0].value,
                      unitValueFromRandOutput(draws[firstFresh + k]))
                << "generation " << generation << ", index " << last - k;
        }
    }
    EXPECT_EQ(world.generation, 2);
    EXPECT_EQ(std::rand(), draws.back()) << "the cycle drew more or fewer values than it should";
}

// An organism as the generation left it: its genome value, flag and fitness.
using Kept = std::tuple<float, bool, float>;

Kept keptOf(const Organism& organism)
{
    return {organism.genomes[0].value, organism.cooperates, organism.fitness};
}

TEST_F(WorldTest, EvolveRenewsOnlyGenomeZeroOfTheLowestRanked)
{
    std::srand(11);
    World world;
    CoutCapture console;
    world.Tick();

    // What the ranking must leave, worked out here without the grid's own sort: the organisms
    // as the Tick left them, and their fitness from the highest down.
    std::vector<Kept> before;
    std::vector<float> fitness;
    for (const Organism& organism : world.grid.organisms) {
        before.push_back(keptOf(organism));
        fitness.push_back(organism.fitness);
    }
    std::sort(fitness.begin(), fitness.end(), std::greater<>());
    const std::vector<int> fresh =
        drawsFromSeed(static_cast<unsigned int>(std::rand()), drawCount(nrRenewed));

    world.Evolve();

    EXPECT_EQ(world.generation, 1);
    std::vector<Kept> kept;
    std::vector<std::pair<bool, float>> renewed;
    for (unsigned int i = 0; i < nrOrganisms; ++i) {
        const Organism& after = world.grid.organisms[i];
        // Ranked: each place holds the fitness of its rank, renewed or not.
        ASSERT_EQ(after.fitness, fitness[i]) << "index " << i;
        if (i < firstRenewed) {
            kept.push_back(keptOf(after));
        } else {
            ASSERT_EQ(after.genomes[0].value, unitValueFromRandOutput(fresh[last - i])) << "index " << i;
            renewed.emplace_back(after.cooperates, after.fitness);
        }
    }
    // The organisms kept are ones the Tick left, each once; the renewed ones are the rest, with
    // the flag and fitness of the last Tick, whatever their new genome value.
    std::vector<Kept> remaining = before;
    for (const Kept& organism : kept) {
        const auto found = std::find(remaining.begin(), remaining.end(), organism);
        ASSERT_NE(found, remaining.end()) << "an organism the Tick did not leave, or one kept twice";
        remaining.erase(found);
    }
    std::vector<std::pair<bool, float>> culled;
    culled.reserve(remaining.size());
    for (const Kept& organism : remaining) {
        culled.emplace_back(std::get<1>(organism), std::get<2>(organism));
    }
    std::sort(culled.begin(), culled.end());
    std::sort(renewed.begin(), renewed.end());
    EXPECT_EQ(renewed, culled);
}

class NextCount : public ::testing::TestWithParam<CountCase> {
protected:
    ScratchDirectory scratch;
};

// The next count, after a generation of the case's count: the survivors and the fresh cooperators.
TEST_P(NextCount, After)
{
    // The ranking culls the lower earners first: cooperators while a defector earns more,
    // defectors while it earns less. A count of the culled kind up to the number renewed is
    // wiped out entirely; which organisms go when all earn the same is left to the sort.
    if (defectorBonus == 0.0F) {
        GTEST_SKIP()
            << "defectors earn what cooperators earn in this model, so the counts depend on the order "
               "the sort leaves equals in";
    }
    const unsigned int nrCooperators = GetParam().nrCooperators;
    if (nrCooperators > nrOrganisms) {
        GTEST_SKIP() << "this model renews the whole population, so no count lies above the number renewed";
    }
    std::srand(3 + nrCooperators);
    World world;
    for (unsigned int i = 0; i < nrOrganisms; ++i) {
        // The higher earners last, so the ranking has to move every organism.
        const bool cooperator = defectorBonus > 0.0F ? i < nrCooperators : i >= nrOrganisms - nrCooperators;
        world.grid.organisms[i].genomes[0].value = cooperator ? cooperatorValue : defectorValue;
    }
    CoutCapture console;
    world.Tick();
    const std::vector<int> fresh =
        drawsFromSeed(static_cast<unsigned int>(std::rand()), drawCount(nrRenewed));
    world.Evolve();

    const auto freshCooperators =
        static_cast<unsigned int>(std::count_if(fresh.begin(), fresh.end(), [](int draw) {
            return isCooperatorValue(unitValueFromRandOutput(draw));
        }));
    const unsigned int nrDefectors = nrOrganisms - nrCooperators;
    const unsigned int survivors = defectorBonus > 0.0F
        ? (nrCooperators > nrRenewed ? nrCooperators - nrRenewed : 0)
        : nrCooperators - (nrDefectors < nrRenewed ? nrRenewed - nrDefectors : 0);
    const auto counted = static_cast<unsigned int>(
        std::count_if(world.grid.organisms.begin(), world.grid.organisms.end(),
                      [](const Organism& organism) { return isCooperatorValue(organism.genomes[0].value); }));
    EXPECT_EQ(counted, survivors + freshCooperators);
}

INSTANTIATE_TEST_SUITE_P(, NextCount,
                         ::testing::Values(CountCase{"NoCooperators", 0U}, CountCase{"OneCooperator", 1U},
                                           CountCase{"OneFewerThanRenewed", nrRenewed - 1},
                                           CountCase{"AsManyAsRenewed", nrRenewed},
                                           CountCase{"OneMoreThanRenewed", nrRenewed + 1},
                                           CountCase{"AThird", nrOrganisms / 3},
                                           CountCase{"AllButTheRenewed", nrOrganisms - nrRenewed},
                                           CountCase{"AllButOne", last},
                                           CountCase{"AllCooperators", nrOrganisms}),
                         nameOf);

} // namespace
