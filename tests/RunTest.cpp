// Runs the built program as a user would and checks the whole run against a model of
// the counts computed here, independently of the simulation's code.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int nrGenerations = 10000;
constexpr int population = 1024;
// A rand output makes a cooperator exactly when its float conversion exceeds 2^30. Floats
// there are 128 apart and ties go to even, so 2^30 + 64 still rounds down onto 2^30.
constexpr int largestDefectorOutput = 1073741888;

// Records every launch and, when Score.csv is a regular file, what it held at that moment.
const char* const standInVisualiser = R"(import os
with open("launches.txt", "a") as log:
    log.write("launched\n")
if os.path.isfile("Score.csv"):
    with open("Score.csv", "rb") as source, open("seen.csv", "wb") as copy:
        copy.write(source.read())
)";

std::string formatGeneral(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

struct ExpectedRun {
    std::vector<std::string> consoleLines;
    std::vector<std::string> records;
};

// c' = max(c - 19, 0) + the number of Evolve's 19 fresh values above one half.
ExpectedRun modelRun()
{
    std::srand(1); // the state of a generator that was never seeded
    int nrCooperators = 0;
    for (int i = 0; i < population; ++i) {
        nrCooperators += std::rand() > largestDefectorOutput ? 1 : 0;
    }
    ExpectedRun run;
    for (int generation = 0; generation < nrGenerations; ++generation) {
        const int nrDefectors = population - nrCooperators;
        // c * 100 / 1024 = c * 25 / 256 is exact in float and in double alike.
        run.consoleLines.push_back("Num of Gen: " + std::to_string(generation)
                                   + " Num Cooperators: " + std::to_string(nrCooperators)
                                   + "\tNum Defectors: " + std::to_string(nrDefectors)
                                   + "\tPercentage: " + formatGeneral(nrCooperators * 25.0 / 256.0));
        run.records.push_back(std::to_string(generation) + ";" + formatGeneral(nrCooperators / 1024.0) + ";"
                              + std::to_string(nrCooperators) + ";" + std::to_string(nrDefectors));
        for (int i = 0; i < population; ++i) {
            static_cast<void>(std::rand());
        }
        int fresh = 0;
        for (int i = 0; i < 19; ++i) {
            fresh += std::rand() > largestDefectorOutput ? 1 : 0;
        }
        nrCooperators = std::max(nrCooperators - 19, 0) + fresh;
    }
    return run;
}

const ExpectedRun& expectedRun()
{
    static const ExpectedRun run = modelRun();
    return run;
}

std::vector<std::string> splitLines(const std::string& text, std::string* rest = nullptr)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (rest != nullptr) {
        *rest = text.substr(start);
    }
    return lines;
}

// Names the first line that differs, which says far more than "not equal".
void expectSameLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected,
                     const std::string& what)
{
    const size_t common = std::min(actual.size(), expected.size());
    const auto mismatch =
        std::mismatch(actual.begin(), actual.begin() + static_cast<long>(common), expected.begin());
    if (mismatch.first != actual.begin() + static_cast<long>(common)) {
        const auto line = mismatch.first - actual.begin() + 1;
        ADD_FAILURE() << what << " differs first at line " << line << ":\n  actual:   " << *mismatch.first
                      << "\n  expected: " << *mismatch.second;
        return;
    }
    EXPECT_EQ(actual.size(), expected.size()) << what << " has the wrong number of lines";
}

// "Done (took N ms)" with a whole number N, and nothing after it, not even a line break.
bool isCompletionMessage(const std::string& text)
{
    const std::string opening = "Done (took ";
    const std::string closing = " ms)";
    if (text.size() <= opening.size() + closing.size() || text.compare(0, opening.size(), opening) != 0
        || text.compare(text.size() - closing.size(), closing.size(), closing) != 0) {
        return false;
    }
    std::string number = text.substr(opening.size(), text.size() - opening.size() - closing.size());
    if (number[0] == '-') {
        number.erase(0, 1);
    }
    return !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
}

// Runs the program in the working directory with standard input at end of file and
// returns its exit status, or -1 if it did not exit normally.
int runProgram()
{
    const pid_t child = fork();
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            _exit(126);
        }
        execl(COOPERATION_EXECUTABLE, COOPERATION_EXECUTABLE, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

struct RunCase {
    const char* name;
    std::function<void()> prepare;
    int exitStatus;
    std::vector<std::string> errorParts; // empty: nothing may appear on standard error
    bool recordsKept;
};

TEST(Run, WholeRunMatchesTheModel)
{
    const RunCase cases[] = {
        {"over an old Score.csv",
         [] {
             std::ofstream old("Score.csv");
             for (int i = 0; i < 20000; ++i) {
                 old << "stale;record;from;before\n";
             }
         },
         0,
         {},
         true},
        {"with Score.csv a directory",
         [] { std::filesystem::create_directory("Score.csv"); },
         1,
         {"Score.csv", "Is a directory"},
         false},
        {"with Score.csv on a full disk",
         [] { std::filesystem::create_symlink("/dev/full", "Score.csv"); },
         1,
         {"Score.csv", "generation 0", "No space left on device"},
         false},
    };

    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory scratch;
        std::ofstream("Visualize.py") << standInVisualiser;
        c.prepare();

        EXPECT_EQ(runProgram(), c.exitStatus);

        std::string completion;
        const std::vector<std::string> console = splitLines(readFile("stdout.txt"), &completion);
        expectSameLines(console, expectedRun().consoleLines, "the console output");
        EXPECT_TRUE(isCompletionMessage(completion)) << "after the last line: \"" << completion << "\"";
        EXPECT_EQ(readFile("launches.txt"), "launched\n") << "the visualiser must run exactly once";

        const std::vector<std::string> errors = splitLines(readFile("stderr.txt"));
        if (c.errorParts.empty()) {
            EXPECT_TRUE(errors.empty()) << readFile("stderr.txt");
        } else {
            ASSERT_EQ(errors.size(), 1U) << readFile("stderr.txt");
            for (const std::string& part : c.errorParts) {
                EXPECT_NE(errors[0].find(part), std::string::npos)
                    << "\"" << part << "\" missing in: " << errors[0];
            }
        }

        if (c.recordsKept) {
            // What the visualiser saw was already complete, and the file stays so after the run.
            expectSameLines(splitLines(readFile("seen.csv")), expectedRun().records, "Score.csv at launch");
            EXPECT_EQ(readFile("Score.csv"), readFile("seen.csv"));
        }
    }
}

} // namespace
