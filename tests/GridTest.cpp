/*
 * Checks the population's container: the order in which construction consumes random draws, the
 * agreement of the two accessors, the index assertion, and the ranking with the comparison beneath
 * it. The expectations are written in terms of width, height and nrOrganisms, so they follow the
 * grid's configured size. The tests that depend on particular draws seed the global generator
 * before they build a grid, since construction itself advances it.
 */
#include "Grid.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(Grid, ConstructionGivesOrganismsTheFirstDrawsInIndexOrder)
{
    // The one draw beyond the population is what rand must return after construction: a
    // constructor that drew once too often or too seldom would shift it.
    const std::vector<int> draws = drawsFromSeed(99, static_cast<int>(nrOrganisms) + 1);
    Grid grid;
    for (unsigned int i = 0; i < nrOrganisms; ++i) {
        ASSERT_EQ(grid.organisms[i].genomes[0].value, unitValueFromRandOutput(draws[i])) << "organism " << i;
        ASSERT_EQ(grid.organisms[i].fitness, 1.0F) << "organism " << i;
    }
    EXPECT_EQ(std::rand(), draws.back()) << "construction must draw exactly once per organism";
}

TEST(Grid, AccessorsAgreeOnRowsOfTheGridsWidth)
{
    Grid grid;
    const int last = static_cast<int>(nrOrganisms) - 1;
    EXPECT_EQ(&grid.getOrganism(last), &grid.organisms.back());
    EXPECT_EQ(&grid.getOrganism(0), &grid.organisms.front());
    // The far corner is (width - 1) + (height - 1) * width, which comes to nrOrganisms - 1.
    EXPECT_EQ(&grid.getOrganism(width - 1, height - 1), &grid.getOrganism(last));
    EXPECT_EQ(&grid.getOrganism(width - 1, 0U), &grid.getOrganism(static_cast<int>(width) - 1));
    // Rows and columns that a grid of this model has.
    if (height > 1) {
        EXPECT_EQ(&grid.getOrganism(0U, 1U), &grid.getOrganism(static_cast<int>(width)));
    }
    // Tells the two coordinates apart: at width 2 this is index 1 + 2 * 2 = 5, while swapped
    // coordinates would give 2 + 1 * 2 = 4. At width 1 both give the same index.
    if (width > 1 && height > 2) {
        EXPECT_EQ(&grid.getOrganism(1U, 2U), &grid.getOrganism(static_cast<int>(2 * width + 1)));
    }
}

struct IndexCase {
    const char* name;
    int index;
};

// The suffix DeathTest matters: googletest runs suites named so before the others.
class GridDeathTest : public ::testing::TestWithParam<IndexCase> {};

// The report quotes the condition and the function; this holds in optimised builds too.
TEST_P(GridDeathTest, IndexFailsTheAssertion)
{
    // Compilers space the function's signature differently ("Organism &Grid::" in Clang 19).
    const char* const report =
        R"(Organism ?& ?Grid::getOrganism\(int\).*index < width\*height&&"Index out of bounds!")";
    Grid grid;
    EXPECT_DEATH(grid.getOrganism(GetParam().index), report);
}

// The population size is the first index past the end, and -1 compares as 4294967295, so both
// edges of the valid range are covered.
INSTANTIATE_TEST_SUITE_P(, GridDeathTest,
                         ::testing::Values(IndexCase{"ThePopulationSize", static_cast<int>(nrOrganisms)},
                                           IndexCase{"MinusOne", -1}, IndexCase{"TwoToTheThirty", 1 << 30}),
                         [](const ::testing::TestParamInfo<IndexCase>& info) {
                             return std::string(info.param.name);
                         });

struct ComparisonCase {
    const char* name;
    float left;
    float right;
    bool greater;
    bool less;
};

class OrganismComparison : public ::testing::TestWithParam<ComparisonCase> {};

// Equal fitness must give false both ways: std::sort needs a strict ordering, and with >= its
// behaviour would be undefined.
TEST_P(OrganismComparison, IsStrictOnFitness)
{
    const ComparisonCase& c = GetParam();
    Organism left;
    Organism right;
    left.fitness = c.left;
    right.fitness = c.right;
    EXPECT_EQ(left > right, c.greater) << c.left << " > " << c.right;
    EXPECT_EQ(left < right, c.less) << c.left << " < " << c.right;
}

INSTANTIATE_TEST_SUITE_P(, OrganismComparison,
                         ::testing::Values(ComparisonCase{"Higher", 1.5F, 0.5F, true, false},
                                           ComparisonCase{"Lower", 0.5F, 1.5F, false, true},
                                           ComparisonCase{"Equal", 0.25F, 0.25F, false, false},
                                           ComparisonCase{"EqualAtOne", 1.0F, 1.0F, false, false}),
                         [](const ::testing::TestParamInfo<ComparisonCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(Grid, SortRanksDefectorsAheadAndMovesWholeOrganisms)
{
    if (nrOrganisms < 2) {
        GTEST_SKIP() << "a population of one has nothing to rank";
    }
    std::srand(7);
    Grid grid;
    std::vector<float> valuesBefore;
    for (Organism& organism : grid.organisms) {
        // Fitness derived from the genome so that any organism torn apart by the sort shows.
        organism.cooperates = organism.genomes[0].value > 0.5F;
        // Defectors get the higher fitness, so a non-increasing order puts them all in front. Both
        // numbers are exact in binary, so they can be compared for equality after the sort.
        organism.fitness = organism.cooperates ? 0.25F : 1.25F;
        valuesBefore.push_back(organism.genomes[0].value);
    }

    grid.sortByFitness();

    std::vector<float> valuesAfter;
    // Stays true from the first cooperator on, so a defector at a later index fails the order
    // check.
    bool seenCooperator = false;
    for (unsigned int i = 0; i < nrOrganisms; ++i) {
        const Organism& organism = grid.organisms[i];
        ASSERT_EQ(organism.cooperates, organism.genomes[0].value > 0.5F) << "index " << i;
        ASSERT_EQ(organism.fitness, organism.cooperates ? 0.25F : 1.25F) << "index " << i;
        ASSERT_FALSE(seenCooperator && !organism.cooperates) << "defector behind a cooperator at " << i;
        seenCooperator = seenCooperator || organism.cooperates;
        valuesAfter.push_back(organism.genomes[0].value);
    }
    // Equally fit organisms may come out in any order, so the values are compared as sorted lists:
    // one lost or duplicated in the sort still shows.
    std::sort(valuesBefore.begin(), valuesBefore.end());
    std::sort(valuesAfter.begin(), valuesAfter.end());
    EXPECT_EQ(valuesAfter, valuesBefore);
    // Without a cooperator in the population the order check above would pass whatever the sort
    // did.
    EXPECT_TRUE(seenCooperator);
}

} // namespace
