// The page's C interface to the simulation, built natively here (the page's build is
// Emscripten's): a run advanced through it in batches of any size gives the console program's
// own records and console lines, run after run in one process, and a Score.csv it cannot write
// is reported, not passed over.
#include "WebInterface.h"

#include "World.h"

#include "ProgramRun.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Advanced {
    std::string records;
    std::string console;
};

// Advances the run started last in batches of the sizes given, the last repeated to its end.
Advanced advanceInBatches(const std::vector<int>& sizes)
{
    Advanced advanced;
    for (std::size_t batch = 0;; ++batch) {
        const int size = sizes[batch < sizes.size() ? batch : sizes.size() - 1];
        const int ran = cooperation_advance(size);
        EXPECT_LE(ran, size);
        EXPECT_EQ(cooperation_failed(), 0);
        advanced.records += cooperation_records();
        advanced.console += cooperation_console_lines();
        if (ran < size) {
            EXPECT_EQ(ran == 0, std::string(cooperation_records()).empty());
            return advanced;
        }
    }
}

// The console program's own run of the seed: its Score.csv, and its console up to "Done".
Advanced programRun(unsigned int seed)
{
    RunFolders folders;
    Launch launch;
    launch.arguments = {"--seed", std::to_string(seed), "--no-chart"};
    EXPECT_EQ(runProgram(COOPERATION_EXECUTABLE, folders, launch), 0);
    const std::string console = folders.console();
    return {folders.scoreFile(), console.substr(0, console.rfind("Done (took "))};
}

TEST(WebInterface, GivesTheProgramsRunInBatchesOfAnySize)
{
    const Advanced expected = programRun(12345);
    ScratchDirectory scratch;
    ASSERT_EQ(cooperation_start(12345), 0);
    const Advanced advanced = advanceInBatches({1, 7, 1000, 0, 3, 4096});
    EXPECT_EQ(advanced.records, expected.records);
    EXPECT_EQ(advanced.console, expected.console);
    // Every record read back is the file's own.
    EXPECT_EQ(readFile(scratch.path() / "Score.csv"), expected.records);
}

TEST(WebInterface, StartsEachRunAfreshInTheSameProcess)
{
    const Advanced seedOne = programRun(1);
    ScratchDirectory scratch;
    ASSERT_EQ(cooperation_start(2), 0);
    static_cast<void>(advanceInBatches({100}));
    // Started again midway through, and again once done.
    ASSERT_EQ(cooperation_start(1), 0);
    static_cast<void>(cooperation_advance(5));
    ASSERT_EQ(cooperation_start(1), 0);
    EXPECT_EQ(advanceInBatches({lastGeneration + 1}).records, seedOne.records);
    ASSERT_EQ(cooperation_start(1), 0);
    EXPECT_EQ(advanceInBatches({333}).records, seedOne.records);
    // Past its end a run gives nothing more.
    EXPECT_EQ(cooperation_advance(10), 0);
    EXPECT_STREQ(cooperation_records(), "");
    EXPECT_STREQ(cooperation_console_lines(), "");
}

TEST(WebInterface, ReportsAScoreFileItCannotWrite)
{
    ScratchDirectory scratch;
    std::filesystem::create_directory(scratch.path() / "Score.csv");
    EXPECT_EQ(cooperation_start(1), EISDIR);
    EXPECT_EQ(cooperation_failed(), 1);
}

TEST(WebInterface, TellsTheModelItWasBuiltFor)
{
    EXPECT_EQ(cooperation_population(), static_cast<int>(nrOrganisms));
    EXPECT_EQ(cooperation_width(), static_cast<int>(width));
    EXPECT_EQ(cooperation_height(), static_cast<int>(height));
    EXPECT_EQ(cooperation_generations(), lastGeneration + 1);
    EXPECT_EQ(cooperation_renewed(), static_cast<int>(nrRenewed));
    EXPECT_EQ(cooperation_threshold(), cooperationThreshold);
    EXPECT_EQ(cooperation_defector_bonus(), defectorBonus);
}

} // namespace
