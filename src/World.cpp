#include "World.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>

#include <fcntl.h>
#include <unistd.h>

namespace {

const char* const scoreFileName = "Score.csv";

const char* describeError(int error)
{
    return error != 0 ? std::strerror(error) : "reason unknown";
}

} // namespace

World::ScoreFileBuffer::ScoreFileBuffer()
    : area_(), descriptor_(-1), written_(0), wholeRecords_(0), error_(0), partRemains_(false), cutError_(0)
{
    setp(area_.data(), area_.data() + area_.size());
}

World::ScoreFileBuffer::~ScoreFileBuffer()
{
    static_cast<void>(close());
}

bool World::ScoreFileBuffer::open(const char* name)
{
    // Close-on-exec: the shell and the visualiser, which may outlive the run, must not hold it.
    descriptor_ = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor_ < 0) {
        error_ = errno;
        return false;
    }
    return true;
}

bool World::ScoreFileBuffer::close()
{
    if (descriptor_ < 0) {
        return true;
    }
    // Every record is flushed as it is written, so nothing is pending here in a run, and a
    // failure has dropped what it left.
    const bool flushed = pptr() == pbase() || writePending();
    // Not retried, even when interrupted: Linux releases the descriptor either way.
    const int closed = ::close(descriptor_);
    descriptor_ = -1;
    if (closed != 0) {
        error_ = errno;
        return false;
    }
    return flushed;
}

World::ScoreFileBuffer::int_type World::ScoreFileBuffer::overflow(int_type character)
{
    if (!writePending()) {
        return traits_type::eof();
    }
    if (!traits_type::eq_int_type(character, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(character);
        pbump(1);
    }
    return traits_type::not_eof(character);
}

int World::ScoreFileBuffer::sync()
{
    return writePending() ? 0 : -1;
}

bool World::ScoreFileBuffer::writePending()
{
    const char* next = pbase();
    const char* const end = pptr();
    while (next < end) {
        const ssize_t count = ::write(descriptor_, next, static_cast<size_t>(end - next));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            fail(count < 0 ? errno : 0);
            return false;
        }
        const char* const written = next + count;
        const auto lineEnd =
            std::find(std::make_reverse_iterator(written), std::make_reverse_iterator(next), '\n');
        if (lineEnd.base() != next) {
            wholeRecords_ = written_ + (lineEnd.base() - next);
        }
        written_ += count;
        next = written;
    }
    setp(area_.data(), area_.data() + area_.size());
    return true;
}

void World::ScoreFileBuffer::fail(int error)
{
    error_ = error;
    // Part of a record went out: cut the file this buffer holds, whatever now bears its name,
    // back to the whole records. A pipe cannot be cut; its reader has that part, and only once.
    if (written_ > wholeRecords_ && ftruncate(descriptor_, wholeRecords_) != 0) {
        partRemains_ = true;
        cutError_ = errno;
    }
    // Dropped, so that no later flush or the close writes any of it again.
    setp(area_.data(), area_.data() + area_.size());
}

World::World() : grid(), generation(0), scoreFileFailed(false), consoleFailed(false)
{
    static_cast<std::ios&>(scoreFile).rdbuf(&scoreFileBuffer);
    if (!scoreFileBuffer.open(scoreFileName)) {
        // As a file stream that failed to open: every record is dropped without a write.
        scoreFile.setstate(std::ios::failbit);
        scoreFileFailed = true;
        std::cerr << scoreFileName << ": cannot be opened for writing ("
                  << describeError(scoreFileBuffer.error()) << "); no record of this run will be saved"
                  << std::endl;
    }
}

World::~World()
{
    static_cast<void>(scoreFileBuffer.close());
}

void World::Tick()
{
    unsigned int nrCooperators = 0;
    for (int index = 0; index < static_cast<int>(nrOrganisms); ++index) {
        // This draw only advances the generator; the run's sequence depends on it.
        static_cast<void>(nextRandOutput());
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
    scoreFile << generation << ";" << cooperatorRatio << ";" << nrCooperators << ";" << nrDefectors
              << std::endl;
    // Only the first lost record is worth a message: a failed stream drops every later
    // one too. A file that never opened has been reported already.
    if (wasWritable && !scoreFile.good()) {
        scoreFileFailed = true;
        std::cerr << scoreFileName << ": the record of generation " << generation << " could not be written ("
                  << describeError(scoreFileBuffer.error()) << "); it and every later record are lost";
        if (scoreFileBuffer.partRemains()) {
            std::cerr << ", and the part of it already written cannot be removed ("
                      << describeError(scoreFileBuffer.cutError()) << ")";
        }
        std::cerr << std::endl;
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

void World::CloseScoreFile()
{
    if (scoreFileBuffer.isOpen() && !scoreFileBuffer.close()) {
        scoreFileFailed = true;
        std::cerr << scoreFileName << ": could not be closed (" << describeError(scoreFileBuffer.error())
                  << "); the records written to it may not have been saved" << std::endl;
    }
}
