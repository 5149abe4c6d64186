#include "Genome.h"

#include <cstdlib>

#ifdef COOPERATION_GLIBC_RANDOM
#include "GlibcRandom.h"
#endif

// A value is an output of rand divided by 2^31, which covers [0, 1] only where rand reaches
// 2^31 - 1. With a smaller RAND_MAX (32767 in some C libraries) no value would exceed one half
// and no cooperator would ever arise: refuse such a build rather than run it.
static_assert(RAND_MAX == 2147483647,
              "this program needs a rand that yields 0 to 2^31 - 1 (RAND_MAX 2147483647, as "
              "glibc's does): its values are outputs divided by 2^31");

Genome::Genome() : value(0.0F) {}

Genome::Genome(float value) : value(value) {}

float unitValueFromRandOutput(int randOutput)
{
    return static_cast<float>(randOutput) / 2147483648.0F;
}

#ifdef COOPERATION_GLIBC_RANDOM
namespace {
GlibcRandom generator;
} // namespace

int nextRandOutput()
{
    return generator.next();
}

void seedRandOutputs(unsigned int seed)
{
    generator.seed(seed);
}
#else
int nextRandOutput()
{
    return std::rand();
}

void seedRandOutputs(unsigned int seed)
{
    std::srand(seed);
}
#endif

float randomUnitValue()
{
    return unitValueFromRandOutput(nextRandOutput());
}
