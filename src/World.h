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
    // Likewise for standard output: set once a console line could not be written.
    bool consoleFailed;

    // Builds the population, then opens (and empties) Score.csv.
    World();
    ~World();

    // Classifies, reports and pays out one generation, then archives its record.
    void Tick();
    // Ranks the population, renews the lowest ranked and advances the generation.
    void Evolve();
    void Archive(float cooperatorRatio, int nrCooperators, int nrDefectors);
    // Reports the first write to standard output that failed, once, on standard error.
    // Called right after each flushed console write, while errno still holds its reason.
    void CheckConsole();
};

#endif
