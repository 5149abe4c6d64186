// Runs the built program as a user would and checks the whole run against a model of the
// counts computed here, independently of the simulation's code; then the edges of a run: the
// pause, the launch of the visualiser, the elapsed time, and standard streams, disks and a
// Score.csv that fail. How the program is started and watched is in support/ProgramRun.h.
#include "World.h"

#include "ProgramRun.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The model's constants are the program's own (World.h), so that a changed model is checked
// as it now is; everything else here is computed independently of the simulation's code.
constexpr int nrGenerations = lastGeneration + 1;
constexpr int population = static_cast<int>(nrOrganisms);
constexpr int renewed = static_cast<int>(nrRenewed);
// A rand output makes a cooperator when, converted to float and divided by 2^31 in float, it
// exceeds the threshold.
bool makesCooperator(int randOutput)
{
    return static_cast<float>(randOutput) / 2147483648.0F > cooperationThreshold;
}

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

// The ranking culls the lower earners first: with defectors earning more, the next count is
// c' = max(c - renewed, 0) + the number of Evolve's fresh values that make cooperators; with
// defectors earning less, the defectors go first instead. Call only where the model decides,
// that is where the two earn differently.
ExpectedRun modelRun(unsigned int seed)
{
    std::srand(seed);
    int nrCooperators = 0;
    for (int i = 0; i < population; ++i) {
        nrCooperators += makesCooperator(std::rand()) ? 1 : 0;
    }
    ExpectedRun run;
    for (int generation = 0; generation < nrGenerations; ++generation) {
        const int nrDefectors = population - nrCooperators;
        const float share = static_cast<float>(nrCooperators) / static_cast<float>(population);
        run.consoleLines.push_back("Num of Gen: " + std::to_string(generation)
                                   + " Num Cooperators: " + std::to_string(nrCooperators)
                                   + "\tNum Defectors: " + std::to_string(nrDefectors)
                                   + "\tPercentage: " + formatGeneral(share * 100.0F));
        run.records.push_back(std::to_string(generation) + ";" + formatGeneral(share) + ";"
                              + std::to_string(nrCooperators) + ";" + std::to_string(nrDefectors));
        for (int i = 0; i < population; ++i) {
            static_cast<void>(std::rand());
        }
        int fresh = 0;
        for (int i = 0; i < renewed; ++i) {
            fresh += makesCooperator(std::rand()) ? 1 : 0;
        }
        const int survivors = defectorBonus > 0.0F ? std::max(nrCooperators - renewed, 0)
                                                   : nrCooperators - std::max(renewed - nrDefectors, 0);
        nrCooperators = survivors + fresh;
    }
    return run;
}

// The run of the program given no seed: a generator never seeded gives the sequence of seed 1.
const ExpectedRun& expectedRun()
{
    static const ExpectedRun run = modelRun(1);
    return run;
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

// As expectSameLines, and then what follows the last line end.
void expectSameText(const std::string& actual, const std::string& expected, const std::string& what)
{
    std::string actualRest;
    std::string expectedRest;
    const std::vector<std::string> actualLines = splitLines(actual, &actualRest);
    const std::vector<std::string> expectedLines = splitLines(expected, &expectedRest);
    expectSameLines(actualLines, expectedLines, what);
    if (actualLines.size() > expectedLines.size()) {
        ADD_FAILURE() << what << " goes on with: " << actualLines[expectedLines.size()];
    }
    EXPECT_EQ(actualRest, expectedRest) << what << " ends otherwise after its last line end";
}

// "Done (took N ms)" with a whole number N of no sign, and nothing after it.
bool isCompletionMessage(const std::string& text)
{
    const std::string opening = "Done (took ";
    const std::string closing = " ms)";
    if (text.size() <= opening.size() + closing.size() || text.compare(0, opening.size(), opening) != 0
        || text.compare(text.size() - closing.size(), closing.size(), closing) != 0) {
        return false;
    }
    const std::string number = text.substr(opening.size(), text.size() - opening.size() - closing.size());
    return number.find_first_not_of("0123456789") == std::string::npos;
}

// The processes the program starts, the visualiser among them, do not hold Score.csv open:
// one left running after the program ends would keep it.
void expectScoreFileNotInherited(const RunFolders& folders)
{
    const std::vector<std::string> held = folders.descriptorsAtLaunch();
    const std::string scoreFile = std::filesystem::weakly_canonical(folders.run() / "Score.csv").string();
    EXPECT_EQ(std::find(held.begin(), held.end(), scoreFile), held.end())
        << "the visualiser inherited Score.csv";
}

enum class Records {
    Whole, // every record of the run, exactly
    WholePrefix, // the records up to the first lost one, each ending in a line end
    NotAFile, // Score.csv cannot hold records at all
};

enum class SizeLimit {
    None,
    ConsoleLines, // room for the console lines and nothing after them
    MidwayThroughRecords // Score.csv reaches it in the middle of a record
};

struct RunCase {
    const char* name;
    Stream input;
    Stream output;
    Stream error;
    bool onSmallDisk; // the working directory a small tmpfs, filled by the run
    // Run before the program: puts what the case needs in the working directory.
    void (*prepare)(const std::filesystem::path& run);
    SizeLimit fileSizeLimit;
    int exitStatus;
    // The program's lines on standard error, each given by parts it must hold.
    std::vector<std::vector<std::string>> errorLines;
    Records records;
};

void nothingToPrepare(const std::filesystem::path& /*run*/) {}

// Names the case in failure reports rather than dumping its bytes.
void PrintTo(const RunCase& c, std::ostream* out)
{
    *out << c.name;
}

// Bytes of the given lines, each with its line end.
long linesSize(const std::vector<std::string>& lines, size_t count)
{
    long size = 0;
    for (size_t i = 0; i < count && i < lines.size(); ++i) {
        size += static_cast<long>(lines[i].size()) + 1;
    }
    return size;
}

long consoleLinesSize()
{
    return linesSize(expectedRun().consoleLines, expectedRun().consoleLines.size());
}

// A size limit that falls in the middle of the record half way through the run.
long midwayThroughRecords()
{
    const std::vector<std::string>& records = expectedRun().records;
    return linesSize(records, records.size() / 2) + static_cast<long>(records[records.size() / 2].size()) / 2;
}

constexpr long pageSize = 4096;
// What the ballast file takes on the small disk: a whole number of its pages.
constexpr long ballastSize = 4 * pageSize;

// A small disk's size, in the pages it is counted in, that the run fills midway through its
// records once the ballast is there; 0 when the run is too short for a disk that small.
long smallDiskSize()
{
    const long half = linesSize(expectedRun().records, expectedRun().records.size()) / 2;
    return half < 2 * pageSize ? 0 : ballastSize + half / pageSize * pageSize;
}

// The parts of the program's messages on standard error that the cases look for.
const char* const noSpace = "No space left on device";
const char* const tooLarge = "File too large";
const char* const consoleFailure = "standard output: cannot be written";
const char* const recordFailure = "Score.csv: the record of generation";
const char* const cannotBeRemoved = "cannot be removed";

// Whole runs are checked against the model of the counts, which decides only where defectors
// and cooperators earn differently.
template <typename Base> class FollowingTheModel : public Base {
protected:
    void SetUp() override
    {
        if (defectorBonus == 0.0F) {
            GTEST_SKIP()
                << "defectors earn what cooperators earn in this model, so which organisms are renewed "
                   "depends on the order the sort leaves equals in, which the test's model cannot follow";
        }
    }
};

class WholeRun : public FollowingTheModel<::testing::TestWithParam<RunCase>> {};

// A whole run under the conditions of the case: its console and Score.csv match the model,
// whatever could not be written is reported, and the visualiser is launched once.
TEST_P(WholeRun, With)
{
    const RunCase& c = GetParam();
    RunFolders folders;
    if (c.onSmallDisk) {
        if (smallDiskSize() == 0) {
            GTEST_SKIP() << "this model's run is too short to fill even the smallest disk midway";
        }
        const std::string problem = mountSmallDisk(folders.run(), smallDiskSize());
        if (!problem.empty()) {
            GTEST_SKIP() << "no small disk to fill: " << problem;
        }
    }
    const Unmount unmount(folders.run());
    c.prepare(folders.run());
    Launch launch;
    launch.input = c.input;
    launch.output = c.output;
    launch.error = c.error;
    if (c.fileSizeLimit == SizeLimit::ConsoleLines) {
        launch.fileSizeLimit = consoleLinesSize();
    } else if (c.fileSizeLimit == SizeLimit::MidwayThroughRecords) {
        launch.fileSizeLimit = midwayThroughRecords();
    }

    EXPECT_EQ(runProgram(COOPERATION_EXECUTABLE, folders, launch), c.exitStatus);

    // The stand-in ran exactly once, as the shell's command, in the working directory.
    EXPECT_EQ(folders.launches(), folders.expectedLaunch());
    expectScoreFileNotInherited(folders);

    if (c.output == Stream::File) {
        const bool roomForAll = c.fileSizeLimit != SizeLimit::ConsoleLines;
        const std::string console = roomForAll ? folders.programConsole() : folders.console();
        std::string completion;
        expectSameLines(splitLines(console, &completion), expectedRun().consoleLines, "the console output");
        if (roomForAll) {
            EXPECT_TRUE(isCompletionMessage(completion)) << "after the last line: \"" << completion << "\"";
        } else {
            EXPECT_EQ(completion, "") << "written beyond the limit";
        }
        EXPECT_EQ(folders.consoleAtLaunch(), console)
            << "the console was not complete when the visualiser started";
    }

    std::vector<std::string> errors = folders.errorLines();
    if (c.error == Stream::File) {
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back(), RunFolders::visualiserMessage) << "the visualiser writes last";
        errors.pop_back();
        ASSERT_EQ(errors.size(), c.errorLines.size()) << readFile(folders.log() / "stderr.txt");
        for (size_t i = 0; i < errors.size(); ++i) {
            bool partRemains = false;
            for (const std::string& part : c.errorLines[i]) {
                EXPECT_NE(errors[i].find(part), std::string::npos)
                    << "\"" << part << "\" missing in: " << errors[i];
                partRemains = partRemains || part.find(cannotBeRemoved) != std::string::npos;
            }
            // Nothing more than the case says: a file that holds no part of the lost record has
            // none that cannot be removed.
            if (!partRemains) {
                EXPECT_EQ(errors[i].find(cannotBeRemoved), std::string::npos) << errors[i];
            }
        }
    }

    if (c.records == Records::NotAFile) {
        return;
    }
    const std::vector<std::string>& expected = expectedRun().records;
    const std::string scoreFile = folders.scoreFile();
    std::string unended;
    const std::vector<std::string> records = splitLines(scoreFile, &unended);
    EXPECT_EQ(unended, "") << "Score.csv ends in half a record";
    // What the visualiser saw is what stays.
    EXPECT_EQ(folders.scoreFileAtLaunch(), scoreFile);
    if (c.records == Records::Whole) {
        expectSameLines(records, expected, "Score.csv");
        return;
    }

    ASSERT_GT(records.size(), 0U) << "not one record was kept";
    ASSERT_LT(records.size(), expected.size()) << "nothing was lost";
    expectSameLines(
        records,
        std::vector<std::string>(expected.begin(), expected.begin() + static_cast<long>(records.size())),
        "Score.csv");
    const auto lost = std::find_if(errors.begin(), errors.end(), [](const std::string& line) {
        return line.find(recordFailure) != std::string::npos;
    });
    ASSERT_NE(lost, errors.end()) << "no record was said to be lost";
    const std::string firstLost = "generation " + std::to_string(records.size()) + " ";
    EXPECT_NE(lost->find(firstLost), std::string::npos) << *lost;
}

void oldScoreFile(const std::filesystem::path& run)
{
    std::ofstream old(run / "Score.csv");
    for (int i = 0; i < 20000; ++i) {
        old << "stale;record;from;before\n";
    }
}

void scoreFileDirectory(const std::filesystem::path& run)
{
    std::filesystem::create_directory(run / "Score.csv");
}

void scoreFileOnFullDevice(const std::filesystem::path& run)
{
    std::filesystem::create_symlink("/dev/full", run / "Score.csv");
}

// Space that the stand-in frees, as a user might during the pause.
void ballast(const std::filesystem::path& run)
{
    std::ofstream(run / "ballast") << std::string(ballastSize, 'x');
}

using S = Stream;
INSTANTIATE_TEST_SUITE_P(
    , WholeRun,
    ::testing::Values(
        // name, input, output, error, on a small disk, prepare, file size limit, exit status, errors, records
        RunCase{"OverAnOldScoreFile",
                S::NullDevice,
                S::File,
                S::File,
                false,
                oldScoreFile,
                SizeLimit::None,
                0,
                {},
                Records::Whole},
        RunCase{"ScoreFileIsADirectory",
                S::NullDevice,
                S::File,
                S::File,
                false,
                scoreFileDirectory,
                SizeLimit::None,
                1,
                {{"Score.csv: cannot be opened for writing", "Is a directory"}},
                Records::NotAFile},
        RunCase{"ScoreFileOnAFullDevice",
                S::NullDevice,
                S::File,
                S::File,
                false,
                scoreFileOnFullDevice,
                SizeLimit::None,
                1,
                {{"Score.csv: the record of generation 0 could not be written", noSpace}},
                Records::NotAFile},
        RunCase{"ScoreFileOnADiskThatFillsMidway",
                S::NullDevice,
                S::File,
                S::File,
                true,
                ballast,
                SizeLimit::None,
                1,
                {{recordFailure, noSpace}},
                Records::WholePrefix},
        RunCase{"ScoreFileReachesTheFileSizeLimit",
                S::NullDevice,
                S::NullDevice,
                S::File,
                false,
                nothingToPrepare,
                SizeLimit::MidwayThroughRecords,
                1,
                {{recordFailure, tooLarge}},
                Records::WholePrefix},
        RunCase{"StandardOutputClosed",
                S::NullDevice,
                S::Closed,
                S::File,
                false,
                nothingToPrepare,
                SizeLimit::None,
                1,
                {{consoleFailure, "Bad file descriptor"}},
                Records::Whole},
        // The console fails first, and says so first, with its own reason, not a later one's.
        RunCase{"StandardOutputFullAndScoreFileReachesTheFileSizeLimit",
                S::NullDevice,
                S::FullDevice,
                S::File,
                false,
                nothingToPrepare,
                SizeLimit::MidwayThroughRecords,
                1,
                {{consoleFailure, noSpace}, {recordFailure, tooLarge}},
                Records::WholePrefix},
        RunCase{"StandardOutputFull",
                S::NullDevice,
                S::FullDevice,
                S::File,
                false,
                nothingToPrepare,
                SizeLimit::None,
                1,
                {{consoleFailure, noSpace}},
                Records::Whole},
        RunCase{"CompletionMessageBeyondTheFileSizeLimit",
                S::NullDevice,
                S::File,
                S::File,
                false,
                nothingToPrepare,
                SizeLimit::ConsoleLines,
                1,
                {{consoleFailure, tooLarge}},
                Records::Whole},
        RunCase{"StandardErrorClosed",
                S::NullDevice,
                S::File,
                S::Closed,
                false,
                nothingToPrepare,
                SizeLimit::None,
                0,
                {},
                Records::Whole},
        RunCase{"StandardInputClosed",
                S::Closed,
                S::File,
                S::File,
                false,
                nothingToPrepare,
                SizeLimit::None,
                0,
                {},
                Records::Whole},
        RunCase{"AllStandardStreamsClosed",
                S::Closed,
                S::Closed,
                S::Closed,
                false,
                nothingToPrepare,
                SizeLimit::None,
                1,
                {},
                Records::Whole}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// What the user does with Score.csv while the run is under way, just before the faulty write.
enum class DuringRun {
    Nothing,
    RenameAway, // to kept.csv, say to keep it
    RenameAndReplace, // to kept.csv, then a new Score.csv of the user's own
};

enum class Kept {
    AllRecords,
    WholeRecordsBefore, // those before the lost record, each ending in a line end
    WholeRecordsBeforeAndHalf, // then the half of the lost one that was written
};

struct FaultCase {
    const char* name;
    int lost; // the generation whose record the faults hit
    std::string faults; // as the preloaded ScoreFileFaults reads them
    bool namedPipe; // Score.csv a named pipe, read by another process
    DuringRun duringRun;
    int exitStatus;
    Kept kept;
    // The program's whole lines on standard error, before and after the visualiser's.
    std::vector<std::string> errorsBeforeVisualiser;
    std::vector<std::string> errorsAfterVisualiser;
};

void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

// The generation whose record most faults hit: midway, and the same write of the file in every
// run, one per record.
constexpr int lostGeneration = nrGenerations / 2;
const char* const userFile = "the user's own notes\nwith no line end at the end";

std::string writeFault(int generation, const char* fault)
{
    return "write" + std::to_string(generation) + "=" + fault;
}

// The record is cut short, and the write of its rest fails.
std::string cutShortThenAnError(int generation)
{
    return writeFault(generation, "short") + "," + writeFault(generation + 1, "EIO");
}

std::string recordLost(int generation, const char* reason, const char* cutReason = nullptr)
{
    std::string line = "Score.csv: the record of generation " + std::to_string(generation)
        + " could not be written (" + reason + "); it and every later record are lost";
    if (cutReason != nullptr) {
        line += std::string(", and the part of it already written cannot be removed (") + cutReason + ")";
    }
    return line;
}

std::string closeFailed(const char* reason)
{
    return std::string("Score.csv: could not be closed (") + reason
        + "); the records written to it may not have been saved";
}

std::string wholeRecordsOf(const ExpectedRun& run, size_t count = SIZE_MAX)
{
    std::string text;
    for (size_t i = 0; i < count && i < run.records.size(); ++i) {
        text += run.records[i] + "\n";
    }
    return text;
}

std::string wholeRecords(size_t count)
{
    return wholeRecordsOf(expectedRun(), count);
}

class ScoreFile : public FollowingTheModel<::testing::TestWithParam<FaultCase>> {};

// Score.csv meets the case's fault: the program's own file keeps exactly its whole records,
// the user's files are left alone, and the loss is reported.
TEST_P(ScoreFile, Fault)
{
    const FaultCase& c = GetParam();
    RunFolders folders;
    const std::filesystem::path scoreFile = folders.run() / "Score.csv";
    const std::filesystem::path kept = folders.run() / "kept.csv";
    std::optional<PipeReader> reader;
    if (c.namedPipe) {
        ASSERT_EQ(mkfifo(scoreFile.c_str(), 0644), 0) << std::strerror(errno);
        reader.emplace(scoreFile, folders.log() / "received.csv");
    }
    Launch launch;
    launch.environment = preloading(SCORE_FILE_FAULTS_LIBRARY);
    const bool userActs = c.duringRun != DuringRun::Nothing;
    launch.environment.push_back(
        "SCORE_FILE_FAULTS=" + (userActs ? writeFault(c.lost, "stop") + "," : std::string()) + c.faults);
    RunningProgram program(COOPERATION_EXECUTABLE, folders, launch);
    if (userActs) {
        ASSERT_TRUE(program.waitUntilStopped()) << "the program did not stop before the faulty write";
        std::filesystem::rename(scoreFile, kept);
        if (c.duringRun == DuringRun::RenameAndReplace) {
            std::ofstream(scoreFile, std::ios::binary) << userFile;
        }
        program.resume();
    }

    EXPECT_EQ(program.waitForExit(), c.exitStatus);
    EXPECT_EQ(folders.launches(), folders.expectedLaunch());
    std::string completion;
    expectSameLines(splitLines(folders.programConsole(), &completion), expectedRun().consoleLines,
                    "the console output");
    EXPECT_TRUE(isCompletionMessage(completion)) << "after the last line: \"" << completion << "\"";

    std::vector<std::string> expectedErrors = c.errorsBeforeVisualiser;
    expectedErrors.push_back(RunFolders::visualiserMessage);
    expectedErrors.insert(expectedErrors.end(), c.errorsAfterVisualiser.begin(),
                          c.errorsAfterVisualiser.end());
    EXPECT_EQ(folders.errorLines(), expectedErrors);

    std::string expected =
        wholeRecords(c.kept == Kept::AllRecords ? expectedRun().records.size() : static_cast<size_t>(c.lost));
    if (c.kept == Kept::WholeRecordsBeforeAndHalf) {
        const std::string lost = expectedRun().records[static_cast<size_t>(c.lost)] + "\n";
        expected += lost.substr(0, lost.size() / 2);
    }
    if (c.namedPipe) {
        ASSERT_TRUE(reader->waitForEnd()) << "the pipe's reader did not receive an end";
        expectSameText(readFile(folders.log() / "received.csv"), expected, "what the pipe's reader received");
        return;
    }
    const std::filesystem::path programsFile = userActs ? kept : scoreFile;
    expectSameText(readFile(programsFile), expected, programsFile.filename().string());
    switch (c.duringRun) {
    case DuringRun::Nothing:
        // What the visualiser saw is what stays.
        expectSameText(folders.scoreFileAtLaunch(), expected, "Score.csv at the launch");
        break;
    case DuringRun::RenameAway:
        EXPECT_FALSE(std::filesystem::exists(scoreFile)) << "a Score.csv was made again";
        break;
    case DuringRun::RenameAndReplace:
        EXPECT_EQ(readFile(scoreFile), userFile) << "the user's new Score.csv was changed";
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    , ScoreFile,
    ::testing::Values(
        // name, generation lost, faults, named pipe, during the run, exit status, kept, errors
        // before and after the visualiser's
        FaultCase{"RecordCutShortThenAnError",
                  lostGeneration,
                  cutShortThenAnError(lostGeneration),
                  false,
                  DuringRun::Nothing,
                  1,
                  Kept::WholeRecordsBefore,
                  {recordLost(lostGeneration, "Input/output error")},
                  {}},
        // Not one record whole: nothing of the first may stay.
        FaultCase{"FirstRecordCutShortThenAnError",
                  0,
                  cutShortThenAnError(0),
                  false,
                  DuringRun::Nothing,
                  1,
                  Kept::WholeRecordsBefore,
                  {recordLost(0, "Input/output error")},
                  {}},
        FaultCase{"RenamedAwayThenRecordCutShort",
                  lostGeneration,
                  cutShortThenAnError(lostGeneration),
                  false,
                  DuringRun::RenameAway,
                  1,
                  Kept::WholeRecordsBefore,
                  {recordLost(lostGeneration, "Input/output error")},
                  {}},
        FaultCase{"RenamedAndReplacedThenRecordCutShort",
                  lostGeneration,
                  cutShortThenAnError(lostGeneration),
                  false,
                  DuringRun::RenameAndReplace,
                  1,
                  Kept::WholeRecordsBefore,
                  {recordLost(lostGeneration, "Input/output error")},
                  {}},
        // A pipe cannot be cut: its reader keeps the half it received, but never receives it twice.
        FaultCase{"NamedPipeRecordCutShort",
                  lostGeneration,
                  cutShortThenAnError(lostGeneration),
                  true,
                  DuringRun::Nothing,
                  1,
                  Kept::WholeRecordsBeforeAndHalf,
                  {recordLost(lostGeneration, "Input/output error", "Invalid argument")},
                  {}},
        FaultCase{"RecordCutShortAndTheCutFails",
                  lostGeneration,
                  cutShortThenAnError(lostGeneration) + ",ftruncate=EIO",
                  false,
                  DuringRun::Nothing,
                  1,
                  Kept::WholeRecordsBeforeAndHalf,
                  {recordLost(lostGeneration, "Input/output error", "Input/output error")},
                  {}},
        // The close comes after the visualiser, which runs with every record flushed.
        // Interrupted before it wrote anything, the write is made again.
        FaultCase{"WriteInterrupted",
                  lostGeneration,
                  writeFault(lostGeneration, "EINTR"),
                  false,
                  DuringRun::Nothing,
                  0,
                  Kept::AllRecords,
                  {},
                  {}},
        FaultCase{"CloseFails",
                  lostGeneration,
                  "close=EIO",
                  false,
                  DuringRun::Nothing,
                  1,
                  Kept::AllRecords,
                  {},
                  {closeFailed("Input/output error")}},
        FaultCase{"CloseFailsAfterALostRecord",
                  lostGeneration,
                  writeFault(lostGeneration, "ENOSPC") + ",close=EIO",
                  false,
                  DuringRun::Nothing,
                  1,
                  Kept::WholeRecordsBefore,
                  {recordLost(lostGeneration, "No space left on device")},
                  {closeFailed("Input/output error")}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

using Program = FollowingTheModel<::testing::Test>;

std::string shortestText(float value)
{
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    return {text, written.ptr};
}

// What a run stopped before its chart says at its end: the command that draws the chart of this
// program's model.
std::string notDrawn()
{
    return "; the chart was not drawn, and python3 Visualize.py --renewed " + std::to_string(nrRenewed)
        + " --threshold " + shortestText(cooperationThreshold) + " --defector-bonus "
        + shortestText(defectorBonus) + " draws it";
}

// What ends the pause: one character, or Ctrl-C, which stops the run before its chart.
class ThePause : public FollowingTheModel<::testing::TestWithParam<bool>> {};

TEST_P(ThePause, WaitsForOneCharacterWithTheConsoleComplete)
{
    if (!systemCallsUnseen().empty()) {
        GTEST_SKIP() << "the pause cannot be seen here: " << systemCallsUnseen();
    }
    const bool ctrlC = GetParam();
    RunFolders folders;
    Launch launch;
    launch.input = Stream::Pipe;
    RunningProgram program(COOPERATION_EXECUTABLE, folders, launch);

    ASSERT_TRUE(program.waitUntilReadingInput()) << "the program ended without waiting for input";
    EXPECT_TRUE(folders.launches().empty()) << "the visualiser ran before the pause";
    std::string completion;
    expectSameLines(splitLines(folders.console(), &completion), expectedRun().consoleLines,
                    "the console during the pause");
    EXPECT_TRUE(isCompletionMessage(completion))
        << "on the console during the pause: \"" << completion << "\"";

    if (!ctrlC) {
        // One character, with the input left open, ends the pause.
        ASSERT_EQ(write(program.input(), "x", 1), 1);
        EXPECT_EQ(program.waitForExit(), 0);
        EXPECT_EQ(folders.launches(), folders.expectedLaunch());
        return;
    }
    program.signal(SIGINT);
    EXPECT_EQ(program.waitForExit(), 128 + SIGINT);
    const std::vector<std::string> expected = {
        "cooperation: stopped by Ctrl-C at the pause: Score.csv holds the whole run, generations 0-"
        + std::to_string(lastGeneration) + notDrawn()};
    EXPECT_EQ(folders.errorLines(), expected);
    expectSameText(folders.scoreFile(), wholeRecords(expectedRun().records.size()), "Score.csv");
    EXPECT_TRUE(folders.launches().empty()) << "the visualiser was run";
}

INSTANTIATE_TEST_SUITE_P(, ThePause, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "EndedByCtrlC" : "EndedByACharacter");
});

// Each console line is written as it is made, so that a reader of a pipe sees the run as it
// goes and a run that is killed loses no line it finished: stopped before its record of a
// generation is written, the program has written exactly the lines up to that generation's.
TEST_F(Program, WritesEachConsoleLineAsItIsMade)
{
    RunFolders folders;
    Launch launch;
    launch.environment = preloading(SCORE_FILE_FAULTS_LIBRARY);
    const int stoppedAt = nrGenerations / 2;
    launch.environment.push_back("SCORE_FILE_FAULTS=write" + std::to_string(stoppedAt) + "=stop");
    RunningProgram program(COOPERATION_EXECUTABLE, folders, launch);
    ASSERT_TRUE(program.waitUntilStopped()) << "the program did not stop before the record";

    const std::vector<std::string>& lines = expectedRun().consoleLines;
    std::string rest;
    expectSameLines(splitLines(folders.console(), &rest),
                    std::vector<std::string>(lines.begin(), lines.begin() + stoppedAt + 1),
                    "the console so far");
    EXPECT_EQ(rest, "") << "a console line written by halves";
    program.resume();
    EXPECT_EQ(program.waitForExit(), 0);
}

struct ClockCase {
    const char* name;
    const char* monotonicReadings; // nanoseconds, at the start and at the end
    const char* wallClockReadings;
    const char* message;
};

void PrintTo(const ClockCase& c, std::ostream* out)
{
    *out << c.name;
}

class ElapsedTime : public FollowingTheModel<::testing::TestWithParam<ClockCase>> {};

// The completion message gives the monotonic interval of the run in milliseconds, the double
// product truncated toward zero.
TEST_P(ElapsedTime, Printed)
{
    const ClockCase& c = GetParam();
    RunFolders folders;
    Launch launch;
    launch.environment = preloading(SCRIPTED_CLOCK_LIBRARY);
    launch.environment.push_back(std::string("SCRIPTED_MONOTONIC_CLOCK=") + c.monotonicReadings);
    launch.environment.push_back(std::string("SCRIPTED_REALTIME_CLOCK=") + c.wallClockReadings);

    EXPECT_EQ(runProgram(COOPERATION_EXECUTABLE, folders, launch), 0);
    std::string completion;
    EXPECT_EQ(splitLines(folders.programConsole(), &completion).size(), nrGenerations);
    EXPECT_EQ(completion, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    , ElapsedTime,
    ::testing::Values(
        // In double precision 1.001 * 1000.0 lies a hair under 1001.
        ClockCase{"OneSecondAndAMillisecond", "5000000000,6001000000", "", "Done (took 1000 ms)"},
        ClockCase{"JustUnderThreeMilliseconds", "5000000000,5002999999", "", "Done (took 2 ms)"},
        ClockCase{"BackwardsTruncatedTowardZero", "5000000000,4997100000", "", "Done (took -2 ms)"},
        ClockCase{"WallClockSetBackAnHour", "5000000000,5005000000", "7200000000000,3600000000000",
                  "Done (took 5 ms)"}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------------- a run stopped early

const char* const earlierChart = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg>\n"
                                 "<title>Cooperation under selection: Score.csv</title>\n</svg>\n";

// A console whose reader has gone (a pipe closed, as `| head` leaves it) stops the run after the
// generation it was writing: the run says so after the failed line, and how far Score.csv got,
// keeps every record whole, runs no visualiser, and ends by the pipe's signal as a console
// program does. The chart of the earlier Score.csv, which would pass for this run's, is gone.
TEST_F(Program, StopsWhenItsConsolesReaderHasGone)
{
    RunFolders folders;
    std::ofstream(folders.run() / "Score.svg") << earlierChart;
    Launch launch;
    launch.output = Stream::ClosedPipe;

    EXPECT_EQ(runProgram(COOPERATION_EXECUTABLE, folders, launch), 128 + SIGPIPE);
    const std::vector<std::string> expected = {
        std::string(consoleFailure) + " (Broken pipe); the console output of this run is incomplete",
        "cooperation: its console's reader has gone, so the run stopped after generation 0: Score.csv holds "
        "generation 0 (each record whole) of a whole run's "
            + std::to_string(nrGenerations) + notDrawn()};
    EXPECT_EQ(folders.errorLines(), expected);
    expectSameText(folders.scoreFile(), wholeRecords(1), "Score.csv");
    EXPECT_TRUE(folders.launches().empty()) << "the visualiser was run";
    EXPECT_FALSE(std::filesystem::exists(folders.run() / "Score.svg")) << "the earlier chart is still there";
}

// Ctrl-C during a run stops it between two generations, and at the pause before the chart: it
// says where, what Score.csv holds and how to draw the chart, and ends by the signal.
TEST_F(Program, StopsAtCtrlCDuringItsPacedRun)
{
    RunFolders folders;
    Launch launch;
    const int pace = 20;
    launch.arguments = {"--pace", std::to_string(pace)};
    const auto started = std::chrono::steady_clock::now();
    RunningProgram program(COOPERATION_EXECUTABLE, folders, launch);
    while (splitLines(folders.console()).size() < 3) {
        ASSERT_LT(std::chrono::steady_clock::now() - started, patience) << "three lines never came";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Each line is followed by the wait: three lines take two of them at least.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2 * pace));
    program.signal(SIGINT);
    EXPECT_EQ(program.waitForExit(), 128 + SIGINT);

    const std::vector<std::string> errors = folders.errorLines();
    ASSERT_EQ(errors.size(), 1U) << readFile(folders.log() / "stderr.txt");
    const std::string opening = "cooperation: stopped by Ctrl-C after generation ";
    ASSERT_EQ(errors[0].rfind(opening, 0), 0U) << errors[0];
    const int last = std::stoi(errors[0].substr(opening.size()));
    ASSERT_GE(last, 2);
    ASSERT_LT(last, nrGenerations - 1) << "the run was not paced";
    EXPECT_EQ(errors[0],
              opening + std::to_string(last) + ": Score.csv holds generations 0-" + std::to_string(last)
                  + " (each record whole) of a whole run's " + std::to_string(nrGenerations) + notDrawn());
    std::string console;
    for (int generation = 0; generation <= last; ++generation) {
        console += expectedRun().consoleLines[static_cast<size_t>(generation)] + "\n";
    }
    expectSameText(folders.console(), console, "the console");
    expectSameText(folders.scoreFile(), wholeRecords(static_cast<size_t>(last) + 1), "Score.csv");
    EXPECT_TRUE(folders.launches().empty()) << "the visualiser was run";
}

struct EarlierFileCase {
    const char* name;
    void (*prepare)(const std::filesystem::path& run);
    const char* file;
    bool removed;
};

void PrintTo(const EarlierFileCase& c, std::ostream* out)
{
    *out << c.name;
}

void chartAsScoreSvg(const std::filesystem::path& run)
{
    std::ofstream(run / "Score.svg") << earlierChart;
}

// Where Score.svg is another file, the visualiser names the chart of Score.csv so.
void chartBesideAnotherFile(const std::filesystem::path& run)
{
    std::ofstream(run / "Score.svg") << "<svg><title>a drawing of the user's own</title></svg>\n";
    std::ofstream(run / "Score.csv.svg") << earlierChart;
}

void chartOfAnotherFile(const std::filesystem::path& run)
{
    std::ofstream(run / "Score.svg")
        << "<svg><title>Cooperation under selection: Score.csv.old</title></svg>\n";
}

void linkToAChart(const std::filesystem::path& run)
{
    std::ofstream(run.parent_path() / "kept.svg") << earlierChart;
    std::filesystem::create_symlink(run.parent_path() / "kept.svg", run / "Score.svg");
}

class EarlierFile : public ::testing::TestWithParam<EarlierFileCase> {};

// The chart the visualiser drew of the earlier Score.csv goes when the run empties Score.csv,
// however the run then ends; every other file stays.
TEST_P(EarlierFile, ByTheChartsName)
{
    const EarlierFileCase& c = GetParam();
    RunFolders folders;
    c.prepare(folders.run());
    Launch launch;
    launch.arguments = {"--no-chart"};

    EXPECT_EQ(runProgram(COOPERATION_EXECUTABLE, folders, launch), 0);
    EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(folders.run() / c.file)), c.removed);
    if (std::string(c.name) == "ALinkToAChart") {
        EXPECT_EQ(readFile(folders.run().parent_path() / "kept.svg"), earlierChart);
    }
}

INSTANTIATE_TEST_SUITE_P(
    , EarlierFile,
    ::testing::Values(EarlierFileCase{"TheChartOfScoreCsv", chartAsScoreSvg, "Score.svg", true},
                      EarlierFileCase{"TheChartUnderItsSecondName", chartBesideAnotherFile, "Score.csv.svg",
                                      true},
                      EarlierFileCase{"TheUsersOwnFileBesideIt", chartBesideAnotherFile, "Score.svg", false},
                      EarlierFileCase{"TheChartOfAnotherFile", chartOfAnotherFile, "Score.svg", false},
                      EarlierFileCase{"ALinkToAChart", linkToAChart, "Score.svg", false}),
    [](const ::testing::TestParamInfo<EarlierFileCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------------- the command line

// The variable of that name in the visualiser's environment, as NAME=value; empty when unset.
std::string visualiserVariable(const RunFolders& folders, const std::string& name)
{
    for (const std::string& variable : folders.visualiserEnvironment()) {
        if (variable.rfind(name + "=", 0) == 0) {
            return variable;
        }
    }
    return "";
}

struct SeedCase {
    const char* name;
    std::vector<std::string> arguments;
    unsigned int seed;
};

void PrintTo(const SeedCase& c, std::ostream* out)
{
    *out << c.name;
}

class SeededRun : public FollowingTheModel<::testing::TestWithParam<SeedCase>> {};

// Given a seed, the whole run follows that seed's sequence from the first draw, and the
// visualiser is told the seed.
TEST_P(SeededRun, FollowsItsSeed)
{
    const SeedCase& c = GetParam();
    RunFolders folders;
    Launch launch;
    launch.arguments = c.arguments;

    EXPECT_EQ(runProgram(COOPERATION_EXECUTABLE, folders, launch), 0);
    const ExpectedRun expected = modelRun(c.seed);
    std::string completion;
    expectSameLines(splitLines(folders.programConsole(), &completion), expected.consoleLines,
                    "the console output");
    EXPECT_TRUE(isCompletionMessage(completion)) << "after the last line: \"" << completion << "\"";
    expectSameText(folders.scoreFile(), wholeRecordsOf(expected), "Score.csv");
    EXPECT_EQ(folders.launches(), folders.expectedLaunch());
    EXPECT_EQ(visualiserVariable(folders, "COOPERATION_SEED"), "COOPERATION_SEED=" + std::to_string(c.seed));
}

INSTANTIATE_TEST_SUITE_P(, SeededRun,
                         ::testing::Values(SeedCase{"Seven", {"--seed", "7"}, 7},
                                           SeedCase{"SevenAfterAnEqualsSign", {"--seed=7"}, 7},
                                           SeedCase{"SevenWithLeadingZeros", {"--seed", "007"}, 7},
                                           SeedCase{"Largest", {"--seed", "4294967295"}, 4294967295U}),
                         [](const ::testing::TestParamInfo<SeedCase>& info) {
                             return std::string(info.param.name);
                         });

// Whatever the model: the visualiser is told the one the program was built with, over whatever
// the program's own environment said, and no seed when the run was not seeded.
TEST(VisualiserEnvironment, HoldsTheProgramsModel)
{
    RunFolders folders;
    Launch launch;
    launch.environment = {"COOPERATION_RENEWED=3", "COOPERATION_THRESHOLD=0.9", "COOPERATION_SEED=99"};

    EXPECT_EQ(runProgram(COOPERATION_EXECUTABLE, folders, launch), 0);
    const std::string generations = std::to_string(lastGeneration + 1);
    const std::vector<std::pair<std::string, std::string>> whole = {
        {"COOPERATION_RENEWED", std::to_string(nrRenewed)},
        {"COOPERATION_GENERATIONS", generations},
        {"COOPERATION_WIDTH", std::to_string(width)},
        {"COOPERATION_HEIGHT", std::to_string(height)},
    };
    for (const auto& [name, value] : whole) {
        EXPECT_EQ(visualiserVariable(folders, name), std::string(name).append("=").append(value));
    }
    // Read back, each decimal is the float the program holds.
    const std::vector<std::pair<std::string, float>> decimals = {
        {"COOPERATION_THRESHOLD", cooperationThreshold}, {"COOPERATION_DEFECTOR_BONUS", defectorBonus}};
    for (const auto& [name, value] : decimals) {
        const std::string variable = visualiserVariable(folders, name);
        ASSERT_FALSE(variable.empty()) << name << " is not set";
        const std::string text = variable.substr(name.size() + 1);
        char* end = nullptr;
        EXPECT_EQ(std::strtof(text.c_str(), &end), value) << variable;
        EXPECT_EQ(*end, '\0') << variable;
    }
    EXPECT_EQ(visualiserVariable(folders, "COOPERATION_SEED"), "") << "an unseeded run has no seed";
}

class NoChart : public FollowingTheModel<::testing::Test> {};

// Asked for no chart, the run is the same run, and ends with no visualiser and nothing said.
TEST_F(NoChart, RunsWithoutTheVisualiser)
{
    RunFolders folders;
    Launch launch;
    launch.arguments = {"--no-chart"};

    EXPECT_EQ(runProgram(COOPERATION_EXECUTABLE, folders, launch), 0);
    EXPECT_TRUE(folders.launches().empty()) << "the visualiser was run";
    std::string completion;
    expectSameLines(splitLines(folders.console(), &completion), expectedRun().consoleLines,
                    "the console output");
    EXPECT_TRUE(isCompletionMessage(completion)) << "after the last line: \"" << completion << "\"";
    expectSameText(folders.scoreFile(), wholeRecords(expectedRun().records.size()), "Score.csv");
    EXPECT_TRUE(folders.errorLines().empty()) << readFile(folders.log() / "stderr.txt");
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string problem; // the first line on standard error, after "cooperation: "
};

void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

class CommandLine : public ::testing::TestWithParam<RefusalCase> {};

std::string badSeed(const char* given)
{
    return std::string("--seed '") + given + "': give a whole number from 0 to 4294967295";
}

// A command line the program cannot follow is refused before anything is built or written, with
// the reason and the usage, status 2: an earlier run's Score.csv is left as it was.
TEST_P(CommandLine, IsRefusedBeforeTheRun)
{
    const RefusalCase& c = GetParam();
    RunFolders folders;
    std::ofstream(folders.run() / "Score.csv") << "0;0.5;512;512\n";
    Launch launch;
    launch.arguments = c.arguments;

    EXPECT_EQ(runProgram(COOPERATION_EXECUTABLE, folders, launch), 2);
    const std::vector<std::string> errors = folders.errorLines();
    ASSERT_GE(errors.size(), 2U) << readFile(folders.log() / "stderr.txt");
    EXPECT_EQ(errors[0], "cooperation: " + c.problem);
    EXPECT_EQ(errors[1], "usage: cooperation [--seed N] [--pace MS] [--no-chart]");
    EXPECT_EQ(folders.console(), "");
    EXPECT_EQ(folders.scoreFile(), "0;0.5;512;512\n");
    EXPECT_TRUE(folders.launches().empty()) << "the visualiser was run";
}

INSTANTIATE_TEST_SUITE_P(
    , CommandLine,
    ::testing::Values(RefusalCase{"SeedWithoutItsValue", {"--seed"}, "--seed needs a value"},
                      RefusalCase{"SeedAWord", {"--seed", "seven"}, badSeed("seven")},
                      RefusalCase{"SeedNegative", {"--seed", "-1"}, badSeed("-1")},
                      RefusalCase{"SeedWithASign", {"--seed", "+7"}, badSeed("+7")},
                      RefusalCase{"SeedAfterASpace", {"--seed", " 7"}, badSeed(" 7")},
                      RefusalCase{"SeedEmpty", {"--seed="}, badSeed("")},
                      RefusalCase{"SeedAboveThirtyTwoBits", {"--seed", "4294967296"}, badSeed("4294967296")},
                      RefusalCase{"SeedOfTwentyDigits",
                                  {"--seed", "18446744073709551617"},
                                  badSeed("18446744073709551617")},
                      RefusalCase{"SeedTwice", {"--seed", "1", "--seed", "1"}, "--seed is given twice"},
                      RefusalCase{"PaceWithoutItsValue", {"--pace"}, "--pace needs a value"},
                      RefusalCase{"PaceNegative",
                                  {"--pace=-1"},
                                  "--pace '-1': give a whole number of milliseconds from 0 to 60000"},
                      RefusalCase{"PaceAboveAMinute",
                                  {"--pace", "60001"},
                                  "--pace '60001': give a whole number of milliseconds from 0 to 60000"},
                      RefusalCase{"PaceTwice", {"--pace", "1", "--pace=2"}, "--pace is given twice"},
                      RefusalCase{"UnknownOption", {"--seeds", "7"}, "unknown argument '--seeds'"},
                      RefusalCase{"BareNumber", {"7"}, "unknown argument '7'"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(Help, PrintsTheUsageAndRunsNothing)
{
    RunFolders folders;
    Launch launch;
    launch.arguments = {"--help"};

    EXPECT_EQ(runProgram(COOPERATION_EXECUTABLE, folders, launch), 0);
    const std::vector<std::string> lines = splitLines(folders.console());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "usage: cooperation [--seed N] [--pace MS] [--no-chart]");
    EXPECT_TRUE(folders.errorLines().empty());
    EXPECT_FALSE(std::filesystem::exists(folders.run() / "Score.csv"));
    EXPECT_TRUE(folders.launches().empty());
}

// Whatever the model, so outside the whole-run checks: the program ignores the file-size
// limit's signal for its own writes, not for the processes it starts.
class Visualiser : public ::testing::TestWithParam<bool> {};

TEST_P(Visualiser, GetsTheFileSizeSignalAsGiven)
{
    const bool ignored = GetParam();
    const unsigned long long fileSizeSignal = 1ULL << (SIGXFSZ - 1);
    RunFolders folders;
    Launch launch;
    launch.fileSizeSignalIgnored = ignored;

    EXPECT_EQ(runProgram(COOPERATION_EXECUTABLE, folders, launch), 0);
    const std::string line = folders.signalsIgnoredAtLaunch();
    ASSERT_EQ(line.rfind("SigIgn:", 0), 0U) << "the stand-in did not record its signals: " << line;
    const unsigned long long mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    EXPECT_EQ((mask & fileSizeSignal) != 0, ignored) << line;
}

INSTANTIATE_TEST_SUITE_P(, Visualiser, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "Ignored" : "Default");
});

} // namespace
