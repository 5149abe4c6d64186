/*
 * Constructing an organism advances the shared random generator, so extra constructions shift
 * later draws.
 */
#include "Organism.h"

Organism::Organism() : fitness(1.0F)
{
    for (Genome& genome : genomes) {
        genome.value = randomUnitValue();
    }
}
