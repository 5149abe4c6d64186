#include "Genome.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace {

TEST(RandomUnitValue, ConvertsToFloatBeforeDividing)
{
    static_assert(RAND_MAX == INT_MAX, "the value range below assumes rand reaches 2^31 - 1");

    struct Case {
        int randOutput;
        float expected;
    };
    const Case cases[] = {
        {0, 0.0F},
        {1, 0x1p-31F},
        // 2^30 + 64 lies halfway between two floats and rounds to even, onto 2^30:
        // exactly one half, which is not a cooperator's value.
        {1073741888, 0.5F},
        {1073741889, 0.5F + 0x1p-24F},
        // The last output that stays below 1.0 ...
        {2147483583, 1.0F - 0x1p-24F},
        // ... and the 64 largest, which all round up to 2^31.
        {2147483584, 1.0F},
        {2147483647, 1.0F},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unitValueFromRandOutput(c.randOutput), c.expected) << "rand output " << c.randOutput;
    }
}

TEST(RandomUnitValue, DrawsTheNextGeneratorOutput)
{
    const std::vector<int> draws = drawsFromSeed(2024, 2);
    EXPECT_EQ(randomUnitValue(), unitValueFromRandOutput(draws[0]));
    EXPECT_EQ(randomUnitValue(), unitValueFromRandOutput(draws[1]));
}

} // namespace
