/*
 * Draws an organism's genome values from rand at construction and compares organisms by fitness
 * alone, ignoring genomes.
 */
#include "Organism.h"

Organism::Organism() : fitness(1.0F)
{
    for (Genome& genome : genomes) {
        genome.value = randomUnitValue();
    }
}

bool Organism::operator>(const Organism& other) const
{
    return fitness > other.fitness;
}

bool Organism::operator<(const Organism& other) const
{
    return fitness < other.fitness;
}
