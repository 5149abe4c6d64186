#ifndef ORGANISM_H
#define ORGANISM_H

#include "Genome.h"

#include <array>

constexpr int nrGenomes = 1;

class Organism {
public:
    std::array<Genome, nrGenomes> genomes;
    // Left unset on construction: every Tick writes it before anything reads it.
    bool cooperates;
    float fitness;

    // Draws one random value per genome, in array order.
    Organism();

    // Defined here, so that the ranking's sort inlines them in any build.
    bool operator>(const Organism& other) const { return fitness > other.fitness; }
    bool operator<(const Organism& other) const { return fitness < other.fitness; }
};

#endif
