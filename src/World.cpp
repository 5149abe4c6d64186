#include "World.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

const char* const scoreFileName = "Score.csv";

// Fresh genome values go to the indices above this bound: 1023 down to 1005.
constexpr unsigned int replacementBound = 20;

const char* describeError(int error)
{
    return error != 0 ? std::strerror(error) : "reason unknown";
}

} // namespace

World::World() : grid(), generation(0), scoreFileFailed(false)
{
    errno = 0;
    scoreFile.open(scoreFileName, std::ios::out | std::ios::trunc);
    if (!scoreFile.is_open()) {
        const int error = errno;
        scoreFileFailed = true;
        std::cerr << scoreFileName << ": cannot be opened for writing (" << describeError(error)
                  << "); no record of this run will be saved" << std::endl;
    }
}

World::~World()
{
    scoreFile.close();
}

void World::Tick()
{
    unsigned int nrCooperators = 0;
    for (int index = 0; index < static_cast<int>(width * height); ++index) {
        // This draw only advances the generator; the run's sequence depends on it.
        static_cast<void>(std::rand());
        Organism& organism = grid.getOrganism(index);
        if (organism.genomes[0].value > 0.5F) {
            organism.cooperates = true;
            ++nrCooperators;
        } else {
            organism.cooperates = false;
        }
    }

    const int nrDefectors = static_cast<int>(width * height - nrCooperators);
    const float cooperatorRatio = static_cast<float>(nrCooperators) / 1024.0F;
    const float percentage = cooperatorRatio * 100.0F;

    std::cout << " Num Cooperators: " << nrCooperators << "\tNum Defectors: " << nrDefectors
              << "\tPercentage: " << percentage << std::endl;

    for (Organism& organism : grid.organisms) {
        organism.fitness = organism.cooperates ? cooperatorRatio : 1.0F + cooperatorRatio;
    }

    Archive(cooperatorRatio, static_cast<int>(nrCooperators), nrDefectors);
}

void World::Evolve()
{
    grid.sortByFitness();
    for (unsigned int index = width * height - 1; index > width * height - replacementBound; --index) {
        grid.getOrganism(static_cast<int>(index)).genomes[0] = Genome(randomUnitValue());
    }
    ++generation;
}

void World::Archive(float cooperatorRatio, int nrCooperators, int nrDefectors)
{
    const bool wasWritable = scoreFile.good();
    errno = 0;
    scoreFile << generation << ";" << cooperatorRatio << ";" << nrCooperators << ";" << nrDefectors
              << std::endl;
    // Only the first lost record is worth a message: a failed stream drops every later
    // one too. A file that never opened has been reported already.
    if (wasWritable && !scoreFile.good()) {
        const int error = errno;
        scoreFileFailed = true;
        std::cerr << scoreFileName << ": the record of generation " << generation << " could not be written ("
                  << describeError(error) << "); it and every later record are lost" << std::endl;
    }
}
