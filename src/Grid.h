#ifndef GRID_H
#define GRID_H

#include "Organism.h"

#include <array>

// The grid's size comes from the build, as the model's other constants do (World.h).
#if !defined(COOPERATION_WIDTH) || !defined(COOPERATION_HEIGHT)
#error "the grid's size comes from the build: configure with CMake, which reads it from model.json"
#endif

constexpr unsigned int width = COOPERATION_WIDTH;
constexpr unsigned int height = COOPERATION_HEIGHT;
// The population size, which every count, ratio and index bound derives from.
constexpr unsigned int nrOrganisms = width * height;

class Grid {
public:
    // Constructed in index order, so organism i takes the generator's (i+1)-th value.
    std::array<Organism, nrOrganisms> organisms;

    // Asserts the index in every build, optimised ones included.
    Organism& getOrganism(int index);
    // Unchecked: the caller keeps x + y*width below width*height.
    Organism& getOrganism(unsigned x, unsigned y);

    // Non-increasing fitness; the order among equally fit organisms is unspecified.
    void sortByFitness();
};

#endif
