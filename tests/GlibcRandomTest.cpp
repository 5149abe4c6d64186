// The program's own generator of glibc's algorithm, which the page's build draws from, held to
// glibc's rand output for output. Where the C library is not glibc there is nothing to hold it
// to, and the tests are skipped.
#include "GlibcRandom.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

constexpr long nrOutputs = 10000000;

#ifdef __GLIBC__
constexpr bool onGlibc = true;
#else
constexpr bool onGlibc = false;
#endif

// The first output where the two differ, or -1.
long firstDifference(GlibcRandom& generator, long count)
{
    for (long output = 0; output < count; ++output) {
        if (generator.next() != std::rand()) {
            return output;
        }
    }
    return -1;
}

struct SeedCase {
    const char* name;
    unsigned int seed;
};

class GlibcRandomSeeded : public ::testing::TestWithParam<SeedCase> {};

TEST_P(GlibcRandomSeeded, GivesGlibcRandsOutputs)
{
    if (!onGlibc) {
        GTEST_SKIP() << "this C library's rand is not glibc's";
    }
    GlibcRandom generator(GetParam().seed);
    std::srand(GetParam().seed);
    EXPECT_EQ(firstDifference(generator, nrOutputs), -1) << "seed " << GetParam().seed;
}

// 0 acts as 1 in both; 4294967295 and 2147483648 start the multiplicative generator from the
// negative numbers their bits make, and 2147483647 from its modulus.
INSTANTIATE_TEST_SUITE_P(, GlibcRandomSeeded,
                         ::testing::Values(SeedCase{"Zero", 0}, SeedCase{"One", 1}, SeedCase{"Two", 2},
                                           SeedCase{"Seed12345", 12345}, SeedCase{"Largest", 4294967295U},
                                           SeedCase{"TwoToThe31", 2147483648U},
                                           SeedCase{"TwoToThe31LessOne", 2147483647U}),
                         [](const ::testing::TestParamInfo<SeedCase>& info) {
                             return std::string(info.param.name);
                         });

// Each test runs in a process of its own, so rand here has never been seeded.
TEST(GlibcRandom, UnseededGivesAnUnseededRandsOutputs)
{
    if (!onGlibc) {
        GTEST_SKIP() << "this C library's rand is not glibc's";
    }
    GlibcRandom generator;
    EXPECT_EQ(firstDifference(generator, 100000), -1);
}

TEST(GlibcRandom, SeededAgainStartsThatSeedsSequenceAfresh)
{
    if (!onGlibc) {
        GTEST_SKIP() << "this C library's rand is not glibc's";
    }
    GlibcRandom generator(7);
    for (int output = 0; output < 1000; ++output) {
        static_cast<void>(generator.next());
    }
    generator.seed(12345);
    std::srand(12345);
    EXPECT_EQ(firstDifference(generator, 100000), -1);
}

} // namespace
