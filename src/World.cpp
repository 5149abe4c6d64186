#include "World.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace {

const char* const scoreFileName = "Score.csv";

const char* describeError(int error)
{
    return error != 0 ? std::strerror(error) : "reason unknown";
}

// The length of Score.csv up to and including its last line end, or -1 if it cannot be read.
std::streamoff wholeRecordsLength()
{
    std::ifstream file(scoreFileName, std::ios::binary | std::ios::ate);
    std::streamoff end = file.tellg();
    for (char last = 0; end > 0; --end) {
        if (!file.seekg(end - 1).get(last)) {
            return -1;
        }
        if (last == '\n') {
            break;
        }
    }
    return end;
}

// A record that did not fit leaves its first part behind, which would make the whole file
// unreadable as a run. Closing retries the pending write, so the length of the whole records
// is taken before and the file cut back to it after.
void keepOnlyWholeRecords(std::ofstream& scoreFile)
{
    std::error_code ignored;
    const bool regularFile = std::filesystem::is_regular_file(scoreFileName, ignored);
    const std::streamoff length = regularFile ? wholeRecordsLength() : -1;
    scoreFile.close();
    if (length >= 0) {
        std::filesystem::resize_file(scoreFileName, static_cast<std::uintmax_t>(length), ignored);
    }
}

} // namespace

World::World() : grid(), generation(0), scoreFileFailed(false), consoleFailed(false)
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
    for (int index = 0; index < static_cast<int>(nrOrganisms); ++index) {
        // This draw only advances the generator; the run's sequence depends on it.
        static_cast<void>(std::rand());
        Organism& organism = grid.getOrganism(index);
        if (organism.genomes[0].value > cooperationThreshold) {
            organism.cooperates = true;
            ++nrCooperators;
        } else {
            organism.cooperates = false;
        }
    }

    const int nrDefectors = static_cast<int>(nrOrganisms - nrCooperators);
    const float cooperatorRatio = static_cast<float>(nrCooperators) / static_cast<float>(nrOrganisms);
    const float percentage = cooperatorRatio * 100.0F;

    std::cout << " Num Cooperators: " << nrCooperators << "\tNum Defectors: " << nrDefectors
              << "\tPercentage: " << percentage << std::endl;
    CheckConsole();

    for (Organism& organism : grid.organisms) {
        organism.fitness = organism.cooperates ? cooperatorRatio : defectorBonus + cooperatorRatio;
    }

    Archive(cooperatorRatio, static_cast<int>(nrCooperators), nrDefectors);
}

void World::Evolve()
{
    grid.sortByFitness();
    // The last index first, downwards; counted rather than bounded so that renewing the
    // whole population cannot wrap an unsigned bound.
    for (unsigned int renewed = 0; renewed < nrRenewed; ++renewed) {
        grid.getOrganism(static_cast<int>(nrOrganisms - 1 - renewed)).genomes[0] = Genome(randomUnitValue());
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
        keepOnlyWholeRecords(scoreFile);
        std::cerr << scoreFileName << ": the record of generation " << generation << " could not be written ("
                  << describeError(error) << "); it and every later record are lost" << std::endl;
    }
}

void World::CheckConsole()
{
    // A failed stream writes nothing more, so the first failure is the one to report.
    if (!consoleFailed && !std::cout.good()) {
        const int error = errno;
        consoleFailed = true;
        std::cerr << "standard output: cannot be written (" << describeError(error)
                  << "); the console output of this run is incomplete" << std::endl;
    }
}
