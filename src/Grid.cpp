// The index assertion must survive builds that define NDEBUG, so this unit
// re-enables assert before anything can include <cassert>.
#undef NDEBUG
#include <cassert>

#include "Grid.h"

#include <algorithm>
#include <functional>

Organism& Grid::getOrganism(int index)
{
    // The comparison is meant to be unsigned: a negative index wraps to a huge
    // value and fails too. The expression is kept exactly as written because the
    // assertion report quotes it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    // clang-format off
    assert(index < width*height&&"Index out of bounds!");
    // clang-format on
#pragma GCC diagnostic pop
    return organisms[static_cast<unsigned int>(index)];
}

Organism& Grid::getOrganism(unsigned x, unsigned y)
{
    return organisms[x + y * width];
}

void Grid::sortByFitness()
{
    std::sort(organisms.begin(), organisms.end(), std::greater<>());
}
