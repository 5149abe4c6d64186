/*
 * Checks how outputs of rand become genome values. A table of chosen outputs pins down the
 * rounding to float, near one half and at both ends of the range. The last test seeds the shared
 * generator and expects successive calls to follow its sequence.
 */
#include "Genome.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

static_assert(RAND_MAX == INT_MAX, "the value range below assumes rand reaches 2^31 - 1");

struct ConversionCase {
    const char* name;
    int randOutput;
    float expected;
};

class UnitValue : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(UnitValue, ConvertsToFloatBeforeDividing)
{
    // Exact equality holds because dividing by 2^31 only changes the exponent: the conversion to
    // float is the one step that rounds.
    EXPECT_EQ(unitValueFromRandOutput(GetParam().randOutput), GetParam().expected)
        << "rand output " << GetParam().randOutput;
}

// Floats from 2^30 to 2^31 lie 128 apart, so 1073741889, which is 2^30 + 65, rounds up to 2^30 +
// 128 and gives 0.5 + 2^-24.
INSTANTIATE_TEST_SUITE_P(, UnitValue,
                         ::testing::Values(ConversionCase{"Zero", 0, 0.0F},
                                           ConversionCase{"One", 1, 0x1p-31F},
                                           // 2^30 + 64 lies halfway between two floats and rounds to even,
                                           // onto 2^30: exactly one half, which is not a cooperator's value.
                                           ConversionCase{"TieRoundsToOneHalf", 1073741888, 0.5F},
                                           ConversionCase{"JustAboveTheTie", 1073741889, 0.5F + 0x1p-24F},
                                           // The last output that stays below 1.0 ...
                                           ConversionCase{"LastBelowOne", 2147483583, 1.0F - 0x1p-24F},
                                           // ... and the 64 largest, which all round up to 2^31.
                                           ConversionCase{"FirstRoundingToOne", 2147483584, 1.0F},
                                           ConversionCase{"RandMax", 2147483647, 1.0F}),
                         [](const ::testing::TestParamInfo<ConversionCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(RandomUnitValue, DrawsTheNextGeneratorOutput)
{
    // The calls below match only if the generator is back at the start of this seed's sequence
    // once the list is made.
    const std::vector<int> draws = drawsFromSeed(2024, 2);
    EXPECT_EQ(randomUnitValue(), unitValueFromRandOutput(draws[0]));
    EXPECT_EQ(randomUnitValue(), unitValueFromRandOutput(draws[1]));
}

} // namespace
