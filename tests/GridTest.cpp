#include "Grid.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

TEST(Grid, ConstructionGivesOrganismsTheFirstDrawsInIndexOrder)
{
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
    EXPECT_EQ(&grid.getOrganism(width - 1, height - 1), &grid.getOrganism(last));
    EXPECT_EQ(&grid.getOrganism(0U, 1U), &grid.getOrganism(static_cast<int>(width)));
    EXPECT_EQ(&grid.getOrganism(width - 1, 0U), &grid.getOrganism(static_cast<int>(width) - 1));
    EXPECT_EQ(&grid.getOrganism(1U, 2U), &grid.getOrganism(static_cast<int>(2 * width + 1)));
}

TEST(GridDeathTest, IndexOutsideThePopulationFailsTheAssertion)
{
    // The report quotes the condition and the function; this holds in optimised builds too.
    // Compilers space the function's signature differently ("Organism &Grid::" in Clang 19).
    const char* const report =
        R"(Organism ?& ?Grid::getOrganism\(int\).*index < width\*height&&"Index out of bounds!")";
    for (const int index : {static_cast<int>(nrOrganisms), -1, 1 << 30}) {
        Grid grid;
        EXPECT_DEATH(grid.getOrganism(index), report) << "index " << index;
    }
}

TEST(Organism, ComparisonsAreStrictOnFitness)
{
    struct Case {
        float left;
        float right;
        bool greater;
        bool less;
    };
    const Case cases[] = {
        {1.5F, 0.5F, true, false},
        {0.5F, 1.5F, false, true},
        {0.25F, 0.25F, false, false},
        {1.0F, 1.0F, false, false},
    };
    Organism left;
    Organism right;
    for (const Case& c : cases) {
        left.fitness = c.left;
        right.fitness = c.right;
        EXPECT_EQ(left > right, c.greater) << c.left << " > " << c.right;
        EXPECT_EQ(left < right, c.less) << c.left << " < " << c.right;
    }
}

TEST(Grid, SortRanksDefectorsAheadAndMovesWholeOrganisms)
{
    std::srand(7);
    Grid grid;
    std::vector<float> valuesBefore;
    for (Organism& organism : grid.organisms) {
        // Fitness derived from the genome so that any organism torn apart by the sort shows.
        organism.cooperates = organism.genomes[0].value > 0.5F;
        organism.fitness = organism.cooperates ? 0.25F : 1.25F;
        valuesBefore.push_back(organism.genomes[0].value);
    }

    grid.sortByFitness();

    std::vector<float> valuesAfter;
    bool seenCooperator = false;
    for (unsigned int i = 0; i < nrOrganisms; ++i) {
        const Organism& organism = grid.organisms[i];
        ASSERT_EQ(organism.cooperates, organism.genomes[0].value > 0.5F) << "index " << i;
        ASSERT_EQ(organism.fitness, organism.cooperates ? 0.25F : 1.25F) << "index " << i;
        ASSERT_FALSE(seenCooperator && !organism.cooperates) << "defector behind a cooperator at " << i;
        seenCooperator = seenCooperator || organism.cooperates;
        valuesAfter.push_back(organism.genomes[0].value);
    }
    std::sort(valuesBefore.begin(), valuesBefore.end());
    std::sort(valuesAfter.begin(), valuesAfter.end());
    EXPECT_EQ(valuesAfter, valuesBefore);
    EXPECT_TRUE(seenCooperator);
}

} // namespace
