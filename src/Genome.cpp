#include "Genome.h"

#include <cstdlib>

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

float randomUnitValue()
{
    return unitValueFromRandOutput(std::rand());
}
