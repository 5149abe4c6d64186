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

    bool operator>(const Organism& other) const;
    bool operator<(const Organism& other) const;
};

#endif
