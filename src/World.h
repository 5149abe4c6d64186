#ifndef WORLD_H
#define WORLD_H

#include "Grid.h"

#include <array>
#include <fstream>
#include <limits>
#include <streambuf>

#include <sys/types.h>

// The model's constants, beside the population size in Grid.h. Tests read them from here,
// so that a changed model is checked as it now is.

// The build defines them (cmake/ModelOptions.cmake): the published values of model.json, or the
// CMake options COOPERATION_RENEWED, COOPERATION_THRESHOLD, COOPERATION_DEFECTOR_BONUS and
// COOPERATION_GENERATIONS in their place. The two decimals come as float literals, so that
// each is rounded once, from its decimal to float.
#if !defined(COOPERATION_RENEWED) || !defined(COOPERATION_THRESHOLD) || !defined(COOPERATION_DEFECTOR_BONUS) \
    || !defined(COOPERATION_GENERATIONS)
#error "the model's constants come from the build: configure with CMake, which reads them from model.json"
#endif

// A genome value above this makes a cooperator; exactly this value makes a defector.
constexpr float cooperationThreshold = COOPERATION_THRESHOLD;
// What a defector earns beyond a cooperator's share.
constexpr float defectorBonus = COOPERATION_DEFECTOR_BONUS;
// Fresh genome values go to the indices above nrOrganisms - replacementBound, so renewing
// N organisms each generation takes a bound of N + 1: 20 renews 1023 down to 1005.
constexpr unsigned int replacementBound = COOPERATION_RENEWED + 1;
constexpr unsigned int nrRenewed = replacementBound - 1;
// Generations 0 to this one are run: ten thousand in all.
constexpr int lastGeneration = COOPERATION_GENERATIONS - 1;

static_assert(nrRenewed >= 1 && nrRenewed <= nrOrganisms,
              "renew at least one organism and at most all of them");
static_assert(cooperationThreshold >= 0.0F && cooperationThreshold < 1.0F,
              "the cooperation threshold lies in [0, 1): genome values reach 1.0");
static_assert(lastGeneration >= 0, "run at least generation 0");
static_assert(defectorBonus >= -std::numeric_limits<float>::max()
                  && defectorBonus <= std::numeric_limits<float>::max(),
              "the defector bonus is a finite float");

class World {
public:
    // Score.csv's stream buffer. It writes to the descriptor it opened, which no child
    // inherits, and counts the bytes of whole records it has written: when a write fails it
    // cuts the file it holds back to them through that descriptor, so that a Score.csv renamed
    // or replaced during the run is never touched, and it drops what was pending, so that no
    // part of a lost record is written twice.
    class ScoreFileBuffer : public std::streambuf {
    public:
        ScoreFileBuffer();
        ~ScoreFileBuffer() override;
        ScoreFileBuffer(const ScoreFileBuffer&) = delete;
        ScoreFileBuffer& operator=(const ScoreFileBuffer&) = delete;

        // Creates or empties the file; false, with error() set, when it cannot.
        bool open(const char* name);
        // False, with error() set, when closing reports an error: the records may be lost.
        bool close();
        bool isOpen() const { return descriptor_ >= 0; }
        // The errno of the last failure, 0 when unknown.
        int error() const { return error_; }
        // After a failed write: whether part of the lost record stays in the file (as on a named
        // pipe, which cannot be cut), and why.
        bool partRemains() const { return partRemains_; }
        int cutError() const { return cutError_; }

    protected:
        int_type overflow(int_type character) override;
        int sync() override;

    private:
        bool writePending();
        void fail(int error);

        // Far longer than a record, so that each one goes out in a single write.
        std::array<char, 256> area_;
        int descriptor_;
        off_t written_;
        off_t wholeRecords_; // bytes up to and including the last line end written
        int error_;
        bool partRemains_;
        int cutError_;
    };

    // Its records go through scoreFileBuffer; the stream's own file buffer is never opened.
    std::ofstream scoreFile;
    Grid grid;
    int generation;
    // Set once Score.csv could not be opened, a record could not be written or the close
    // failed, so the run can end with a failure status instead of reporting success over
    // lost data.
    bool scoreFileFailed;
    // Likewise for standard output: set once a console line could not be written.
    bool consoleFailed;
    ScoreFileBuffer scoreFileBuffer;

    // Builds the population, then opens (and empties) Score.csv.
    World();
    // Closes Score.csv, unchecked, where CloseScoreFile has not.
    ~World();

    // Classifies, reports and pays out one generation, then archives its record.
    void Tick();
    // Ranks the population, renews the lowest ranked and advances the generation.
    void Evolve();
    void Archive(float cooperatorRatio, int nrCooperators, int nrDefectors);
    // Reports the first write to standard output that failed, once, on standard error.
    // Called right after each flushed console write, while errno still holds its reason.
    void CheckConsole();
    // Closes Score.csv and reports, once, on standard error a close that fails: a file system
    // may report a lost write only then.
    void CloseScoreFile();
};

#endif
