#ifndef WORLD_H
#define WORLD_H

#include "Grid.h"

#include <fstream>

class World {
public:
    std::ofstream scoreFile;
    Grid grid;
    int generation;
    // Set once Score.csv could not be opened or a record could not be written, so the
    // run can end with a failure status instead of reporting success over lost data.
    bool scoreFileFailed;

    // Builds the population, then opens (and empties) Score.csv.
    World();
    ~World();

    // Classifies, reports and pays out one generation, then archives its record.
    void Tick();
    // Ranks the population, renews the lowest ranked and advances the generation.
    void Evolve();
    void Archive(float cooperatorRatio, int nrCooperators, int nrDefectors);
};

#endif
