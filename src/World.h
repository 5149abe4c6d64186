#ifndef WORLD_H
#define WORLD_H

#include "Grid.h"

#include <fstream>

// The model's constants, beside the population size in Grid.h. Tests read them from here,
// so that a changed model is checked as it now is.

// A genome value above this makes a cooperator; exactly this value makes a defector.
constexpr float cooperationThreshold = 0.5F;
// What a defector earns beyond a cooperator's share.
constexpr float defectorBonus = 1.0F;
// Fresh genome values go to the indices above nrOrganisms - replacementBound, so renewing
// N organisms each generation takes a bound of N + 1: 20 renews 1023 down to 1005.
constexpr unsigned int replacementBound = 20;
constexpr unsigned int nrRenewed = replacementBound - 1;
// Generations 0 to this one are run: ten thousand in all.
constexpr int lastGeneration = 9999;

static_assert(nrRenewed >= 1 && nrRenewed <= nrOrganisms,
              "renew at least one organism and at most all of them");
static_assert(cooperationThreshold >= 0.0F && cooperationThreshold < 1.0F,
              "the cooperation threshold lies in [0, 1): genome values reach 1.0");
static_assert(lastGeneration >= 0, "run at least generation 0");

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
