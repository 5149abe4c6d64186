#include "Genome.h"

#include <cstdlib>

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
