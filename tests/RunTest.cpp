// Runs the built program as a user would and checks the whole run against a model of the
// counts computed here, independently of the simulation's code; then the edges of a run:
// the pause, the launch of the visualiser, the elapsed time, and standard streams and disks
// that fail.
#include "World.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The model's constants are the program's own (World.h), so that a changed model is checked
// as it now is; everything else here is computed independently of the simulation's code.
constexpr int nrGenerations = lastGeneration + 1;
constexpr int population = static_cast<int>(nrOrganisms);
constexpr int renewed = static_cast<int>(nrRenewed);
// Long enough for a whole run in the slowest build the suite runs in.
constexpr std::chrono::seconds patience{240};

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
ExpectedRun modelRun()
{
#ifdef COOPERATION_SEED
    std::srand(COOPERATION_SEED); // as the program seeds it
#else
    std::srand(1); // the state of a generator that was never seeded
#endif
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

// Stands in for the interpreter that the program launches: records how it was started, what
// it inherited (its open descriptors, one path a line, and the signals it ignores) and what
// the run had left in Score.csv and on the console by then, then writes a line of its own to
// each console stream.
const char* const standInInterpreter = R"sh(#!/bin/sh
log=$STAND_IN_LOG
for descriptor in /proc/$$/fd/*; do readlink "$descriptor"; done >"$log/descriptors.txt"
grep '^SigIgn:' /proc/$$/status >"$log/signals-ignored.txt"
# As Python ignores it itself, so that a write past a file-size limit fails instead of killing it.
trap '' XFSZ
{
    printf 'args:'; printf ' %s' "$@"; printf '\n'
    printf 'cwd: %s\n' "$(pwd -P)"
    # The shell that ran it: its name, and the command line it was given last.
    printf 'shell: %s\n' "$(tr '\0' '\n' </proc/$PPID/cmdline | head -n 1)"
    printf 'command: %s\n' "$(tr '\0' '\n' </proc/$PPID/cmdline | tail -n 1)"
} >>"$log/launches.txt"
if [ -f Score.csv ]; then cp Score.csv "$log/score-at-launch.csv"; fi
cp "$log/stdout.txt" "$log/console-at-launch.txt" 2>/dev/null
rm -f ballast
echo "output of the visualiser" 2>/dev/null
echo "message of the visualiser" >&2
)sh";
const std::string visualiserOutput = "output of the visualiser\n";
const std::string visualiserMessage = "message of the visualiser";

// The folders of one run: the program's working directory, a log folder beside it for the
// console and what the stand-in records, and a folder that puts the stand-in on the path.
struct RunFolders {
    ScratchDirectory scratch;
    std::filesystem::path run = scratch.path() / "run";
    std::filesystem::path log = scratch.path() / "log";
    std::filesystem::path bin = scratch.path() / "bin";

    RunFolders()
    {
        for (const auto& folder : {run, log, bin}) {
            std::filesystem::create_directory(folder);
        }
        std::ofstream(bin / "python3") << standInInterpreter;
        std::filesystem::permissions(bin / "python3", std::filesystem::perms::owner_all);
    }

    std::vector<std::string> launches() const { return splitLines(readFile(log / "launches.txt")); }
};

// The program's part of the console: all of it but the visualiser's output, which comes last.
std::string programConsole(const RunFolders& folders)
{
    std::string console = readFile(folders.log / "stdout.txt");
    const size_t own = console.size() - std::min(console.size(), visualiserOutput.size());
    if (console.substr(own) != visualiserOutput) {
        ADD_FAILURE() << "the visualiser's output is not last on the console, which ends in: \""
                      << console.substr(console.size() - std::min<size_t>(console.size(), 100)) << "\"";
        return console;
    }
    console.resize(own);
    return console;
}

// What the program is expected to tell the stand-in, run once.
std::vector<std::string> expectedLaunches(const RunFolders& folders)
{
    return {"args: Visualize.py", "cwd: " + std::filesystem::canonical(folders.run).string(), "shell: sh",
            "command: python3 Visualize.py"};
}

// The processes the program starts, the visualiser among them, do not hold Score.csv open:
// one left running after the program ends would keep it.
void expectScoreFileNotInherited(const RunFolders& folders)
{
    const std::vector<std::string> held = splitLines(readFile(folders.log / "descriptors.txt"));
    const auto holds = [&held](const std::filesystem::path& file) {
        return std::find(held.begin(), held.end(), std::filesystem::weakly_canonical(file).string())
            != held.end();
    };
    ASSERT_TRUE(holds(folders.log / "descriptors.txt")) << "the stand-in's descriptors were not listed";
    EXPECT_FALSE(holds(folders.run / "Score.csv")) << "the visualiser inherited Score.csv";
}

enum class Stream { File, Closed, NullDevice, FullDevice, Pipe };

struct Launch {
    Stream input = Stream::NullDevice;
    Stream output = Stream::File; // the log folder's stdout.txt
    Stream error = Stream::File; // the log folder's stderr.txt
    std::vector<std::string> environment; // NAME=value, beside the test's own
    long fileSizeLimit = 0; // bytes any file may reach; 0 for no limit
    // The disposition of the file-size limit's signal: a user's shell leaves it at its default,
    // which kills the writer; a batch system may have it ignored.
    bool fileSizeSignalIgnored = false;
};

// A descriptor for one of the program's standard streams, well above them, or -1 for closed.
int streamSource(Stream stream, int target, const std::filesystem::path& file, int pipeEnd)
{
    int descriptor = -1;
    switch (stream) {
    case Stream::File:
        descriptor = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        break;
    case Stream::NullDevice:
        descriptor = open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        break;
    case Stream::FullDevice:
        descriptor = open("/dev/full", O_WRONLY);
        break;
    case Stream::Pipe:
        descriptor = dup(pipeEnd);
        break;
    case Stream::Closed:
        return -1;
    }
    const int high = fcntl(descriptor, F_DUPFD_CLOEXEC, 10);
    close(descriptor);
    return high;
}

class RunningProgram {
public:
    RunningProgram(const RunFolders& folders, const Launch& launch)
    {
        // The stand-in comes first on the search path; the launch's own variables replace
        // inherited ones of the same name.
        const char* const path = std::getenv("PATH");
        std::vector<std::string> environment = launch.environment;
        environment.push_back("PATH=" + folders.bin.string() + ":"
                              + (path != nullptr ? path : "/usr/bin:/bin"));
        environment.push_back("STAND_IN_LOG=" + folders.log.string());
        const size_t given = environment.size();
        for (char** variable = environ; *variable != nullptr; ++variable) {
            const std::string inherited = *variable;
            const std::string name = inherited.substr(0, inherited.find('=') + 1);
            if (std::none_of(environment.begin(), environment.begin() + static_cast<long>(given),
                             [&name](const std::string& own) { return own.rfind(name, 0) == 0; })) {
                environment.push_back(inherited);
            }
        }
        std::vector<char*> envp;
        envp.reserve(environment.size() + 1);
        for (std::string& variable : environment) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);

        int pipeEnds[2] = {-1, -1};
        if (launch.input == Stream::Pipe && pipe2(pipeEnds, O_CLOEXEC) != 0) {
            return;
        }
        const Stream streams[3] = {launch.input, launch.output, launch.error};
        const std::filesystem::path files[3] = {"", folders.log / "stdout.txt", folders.log / "stderr.txt"};
        int sources[3];
        for (int target = 0; target < 3; ++target) {
            sources[target] = streamSource(streams[target], target, files[target], pipeEnds[0]);
        }
        pid_ = fork();
        if (pid_ == 0) {
            for (int target = 0; target < 3; ++target) {
                if (sources[target] >= 0 ? dup2(sources[target], target) < 0 : close(target) != 0) {
                    _exit(126);
                }
            }
            if (chdir(folders.run.c_str()) != 0) {
                _exit(126);
            }
            std::signal(SIGXFSZ, launch.fileSizeSignalIgnored ? SIG_IGN : SIG_DFL);
            if (launch.fileSizeLimit > 0) {
                const rlimit limit{static_cast<rlim_t>(launch.fileSizeLimit),
                                   static_cast<rlim_t>(launch.fileSizeLimit)};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                    _exit(126);
                }
            }
            execle(COOPERATION_EXECUTABLE, COOPERATION_EXECUTABLE, static_cast<char*>(nullptr), envp.data());
            _exit(127);
        }
        for (const int source : sources) {
            if (source >= 0) {
                close(source);
            }
        }
        if (pipeEnds[0] >= 0) {
            close(pipeEnds[0]);
        }
        input_ = pipeEnds[1];
    }

    ~RunningProgram()
    {
        if (input_ >= 0) {
            close(input_);
        }
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // The write end of a piped standard input.
    int input() const { return input_; }

    // The exit status, or -1 if the program was killed or did not end in time.
    int waitForExit()
    {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!hasExited()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

    // True once the program sits in a read of its standard input; false if it ended first.
    bool waitUntilReadingInput()
    {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        const std::string readingInput = std::to_string(SYS_read) + " 0x0 ";
        while (!hasExited() && std::chrono::steady_clock::now() < deadline) {
            if (readFile("/proc/" + std::to_string(pid_) + "/syscall").rfind(readingInput, 0) == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // True once the program has stopped itself (SIGSTOP); false if it ended first.
    bool waitUntilStopped()
    {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!exited_ && pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t changed = waitpid(pid_, &status, WNOHANG | WUNTRACED);
            if (changed == pid_ && WIFSTOPPED(status)) {
                return true;
            }
            if (changed == pid_) {
                exited_ = true;
                status_ = status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    void resume() const
    {
        if (pid_ > 0) {
            kill(pid_, SIGCONT);
        }
    }

private:
    bool hasExited()
    {
        if (!exited_ && pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) {
            exited_ = true;
        }
        return exited_ || pid_ <= 0;
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int status_ = 0;
    bool exited_ = false;
};

// The environment that preloads a library into the program.
std::vector<std::string> preloading(const char* library)
{
    // The sanitizers' runtime would otherwise insist on being loaded first.
    const char* const sanitizerOptions = std::getenv("ASAN_OPTIONS");
    return {std::string("LD_PRELOAD=") + library,
            std::string("ASAN_OPTIONS=") + (sanitizerOptions != nullptr ? sanitizerOptions : "")
                + ":verify_asan_link_order=0"};
}

int runProgram(const RunFolders& folders, const Launch& launch = {})
{
    RunningProgram program(folders, launch);
    return program.waitForExit();
}

void writeText(const char* path, const std::string& text)
{
    std::ofstream(path) << text;
}

// Mounts a tmpfs of the given size on the folder, in a mount namespace of this process's own,
// so that nothing outside sees it and it vanishes with the test. Returns why it could not, or
// nothing.
std::string mountSmallDisk(const std::filesystem::path& folder, const char* size)
{
    if (unshare(CLONE_NEWNS) != 0) {
        // Without the privilege, the owner of a user namespace of its own may mount too.
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return std::string("no mount namespace can be made here (") + std::strerror(errno) + ")";
        }
        writeText("/proc/self/setgroups", "deny");
        writeText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
        writeText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    }
    // Private, so that the mount cannot propagate out; in a chroot "/" is no mount point and
    // this fails.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("the mounts cannot be made private, as in a chroot (") + std::strerror(errno)
            + ")";
    }
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, size) != 0) {
        return std::string("a small tmpfs cannot be mounted here (") + std::strerror(errno) + ")";
    }
    return {};
}

class Unmount {
public:
    explicit Unmount(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~Unmount() { umount2(folder_.c_str(), MNT_DETACH); }
    Unmount(const Unmount&) = delete;
    Unmount& operator=(const Unmount&) = delete;

private:
    std::filesystem::path folder_;
};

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

// Whole runs are checked against the model of the counts, which decides only where defectors
// and cooperators earn differently.
template <typename Base> class WholeRun : public Base {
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

class RunWith : public WholeRun<::testing::TestWithParam<RunCase>> {};
using Program = WholeRun<::testing::Test>;

TEST_P(RunWith, MatchesTheModelAndReportsWhatIsLost)
{
    const RunCase& c = GetParam();
    RunFolders folders;
    if (c.onSmallDisk) {
        if (smallDiskSize() == 0) {
            GTEST_SKIP() << "this model's run is too short to fill even the smallest disk midway";
        }
        const std::string problem =
            mountSmallDisk(folders.run, ("size=" + std::to_string(smallDiskSize())).c_str());
        if (!problem.empty()) {
            GTEST_SKIP() << "no small disk to fill: " << problem;
        }
    }
    const Unmount unmount(folders.run);
    c.prepare(folders.run);
    Launch launch{c.input, c.output, c.error, {}, 0};
    if (c.fileSizeLimit == SizeLimit::ConsoleLines) {
        launch.fileSizeLimit = consoleLinesSize();
    } else if (c.fileSizeLimit == SizeLimit::MidwayThroughRecords) {
        launch.fileSizeLimit = midwayThroughRecords();
    }

    EXPECT_EQ(runProgram(folders, launch), c.exitStatus);

    // The stand-in ran exactly once, as the shell's command, in the working directory.
    EXPECT_EQ(folders.launches(), expectedLaunches(folders));
    expectScoreFileNotInherited(folders);

    if (c.output == Stream::File) {
        const bool roomForAll = c.fileSizeLimit != SizeLimit::ConsoleLines;
        const std::string console =
            roomForAll ? programConsole(folders) : readFile(folders.log / "stdout.txt");
        std::string completion;
        expectSameLines(splitLines(console, &completion), expectedRun().consoleLines, "the console output");
        if (roomForAll) {
            EXPECT_TRUE(isCompletionMessage(completion)) << "after the last line: \"" << completion << "\"";
        } else {
            EXPECT_EQ(completion, "") << "written beyond the limit";
        }
        EXPECT_EQ(readFile(folders.log / "console-at-launch.txt"), console)
            << "the console was not complete when the visualiser started";
    }

    std::vector<std::string> errors = splitLines(readFile(folders.log / "stderr.txt"));
    if (c.error == Stream::File) {
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back(), visualiserMessage) << "the visualiser writes last";
        errors.pop_back();
        ASSERT_EQ(errors.size(), c.errorLines.size()) << readFile(folders.log / "stderr.txt");
        for (size_t i = 0; i < errors.size(); ++i) {
            for (const std::string& part : c.errorLines[i]) {
                EXPECT_NE(errors[i].find(part), std::string::npos)
                    << "\"" << part << "\" missing in: " << errors[i];
            }
        }
    }

    if (c.records == Records::NotAFile) {
        return;
    }
    const std::vector<std::string>& expected = expectedRun().records;
    const std::string scoreFile = readFile(folders.run / "Score.csv");
    std::string unended;
    const std::vector<std::string> records = splitLines(scoreFile, &unended);
    EXPECT_EQ(unended, "") << "Score.csv ends in half a record";
    // What the visualiser saw is what stays.
    EXPECT_EQ(readFile(folders.log / "score-at-launch.csv"), scoreFile);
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
    ASSERT_FALSE(errors.empty());
    const std::string firstLost = "generation " + std::to_string(records.size()) + " ";
    EXPECT_NE(errors[0].find(firstLost), std::string::npos) << errors[0];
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

const char* const noSpace = "No space left on device";
const char* const tooLarge = "File too large";
const char* const consoleFailure = "standard output: cannot be written";
const char* const recordFailure = "Score.csv: the record of generation";

using S = Stream;
INSTANTIATE_TEST_SUITE_P(
    , RunWith,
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

// Reads a named pipe to its end in a process of its own, keeping what it received in a file.
class PipeReader {
public:
    PipeReader(const std::filesystem::path& pipe, const std::filesystem::path& received)
    {
        pid_ = fork();
        if (pid_ == 0) {
            const int in = open(pipe.c_str(), O_RDONLY);
            const int out = open(received.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0) {
                _exit(126);
            }
            char buffer[4096];
            for (ssize_t count; (count = read(in, buffer, sizeof buffer)) != 0;) {
                if (count < 0 ? errno != EINTR : write(out, buffer, static_cast<size_t>(count)) != count) {
                    _exit(1);
                }
            }
            _exit(0);
        }
    }

    ~PipeReader()
    {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    // True once the reader has met the end of the pipe and kept all it read.
    bool waitForEnd()
    {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        int status = 0;
        while (pid_ > 0 && !ended_ && std::chrono::steady_clock::now() < deadline) {
            ended_ = waitpid(pid_, &status, WNOHANG) == pid_;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return ended_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
};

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

// The generation whose record the faults hit: midway, and the same write of the file in every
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

std::string wholeRecords(size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += expectedRun().records[i] + "\n";
    }
    return text;
}

class ScoreFileFault : public WholeRun<::testing::TestWithParam<FaultCase>> {};

TEST_P(ScoreFileFault, KeepsWholeRecordsInItsOwnFileAndReportsTheLoss)
{
    const FaultCase& c = GetParam();
    RunFolders folders;
    const std::filesystem::path scoreFile = folders.run / "Score.csv";
    const std::filesystem::path kept = folders.run / "kept.csv";
    std::optional<PipeReader> reader;
    if (c.namedPipe) {
        ASSERT_EQ(mkfifo(scoreFile.c_str(), 0644), 0) << std::strerror(errno);
        reader.emplace(scoreFile, folders.log / "received.csv");
    }
    Launch launch;
    launch.environment = preloading(SCORE_FILE_FAULTS_LIBRARY);
    const bool userActs = c.duringRun != DuringRun::Nothing;
    launch.environment.push_back("SCORE_FILE_FAULTS="
                                 + (userActs ? writeFault(lostGeneration, "stop") + "," : std::string())
                                 + c.faults);
    RunningProgram program(folders, launch);
    if (userActs) {
        ASSERT_TRUE(program.waitUntilStopped()) << "the program did not stop before the faulty write";
        std::filesystem::rename(scoreFile, kept);
        if (c.duringRun == DuringRun::RenameAndReplace) {
            std::ofstream(scoreFile, std::ios::binary) << userFile;
        }
        program.resume();
    }

    EXPECT_EQ(program.waitForExit(), c.exitStatus);
    EXPECT_EQ(folders.launches(), expectedLaunches(folders));
    std::string completion;
    expectSameLines(splitLines(programConsole(folders), &completion), expectedRun().consoleLines,
                    "the console output");
    EXPECT_TRUE(isCompletionMessage(completion)) << "after the last line: \"" << completion << "\"";

    std::vector<std::string> expectedErrors = c.errorsBeforeVisualiser;
    expectedErrors.push_back(visualiserMessage);
    expectedErrors.insert(expectedErrors.end(), c.errorsAfterVisualiser.begin(),
                          c.errorsAfterVisualiser.end());
    EXPECT_EQ(splitLines(readFile(folders.log / "stderr.txt")), expectedErrors);

    std::string expected = wholeRecords(c.kept == Kept::AllRecords ? expectedRun().records.size()
                                                                   : static_cast<size_t>(lostGeneration));
    if (c.kept == Kept::WholeRecordsBeforeAndHalf) {
        const std::string lost = expectedRun().records[lostGeneration] + "\n";
        expected += lost.substr(0, lost.size() / 2);
    }
    if (c.namedPipe) {
        ASSERT_TRUE(reader->waitForEnd()) << "the pipe's reader did not receive an end";
        expectSameText(readFile(folders.log / "received.csv"), expected, "what the pipe's reader received");
        return;
    }
    const std::filesystem::path programsFile = userActs ? kept : scoreFile;
    expectSameText(readFile(programsFile), expected, programsFile.filename().string());
    switch (c.duringRun) {
    case DuringRun::Nothing:
        // What the visualiser saw is what stays.
        expectSameText(readFile(folders.log / "score-at-launch.csv"), expected, "Score.csv at the launch");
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
    , ScoreFileFault,
    ::testing::Values(
        // name, faults, named pipe, during the run, exit status, kept, errors before and after the
        // visualiser's
        FaultCase{"RecordCutShortThenAnError",
                  cutShortThenAnError(lostGeneration),
                  false,
                  DuringRun::Nothing,
                  1,
                  Kept::WholeRecordsBefore,
                  {recordLost(lostGeneration, "Input/output error")},
                  {}},
        FaultCase{"RenamedAwayThenRecordCutShort",
                  cutShortThenAnError(lostGeneration),
                  false,
                  DuringRun::RenameAway,
                  1,
                  Kept::WholeRecordsBefore,
                  {recordLost(lostGeneration, "Input/output error")},
                  {}},
        FaultCase{"RenamedAndReplacedThenRecordCutShort",
                  cutShortThenAnError(lostGeneration),
                  false,
                  DuringRun::RenameAndReplace,
                  1,
                  Kept::WholeRecordsBefore,
                  {recordLost(lostGeneration, "Input/output error")},
                  {}},
        // A pipe cannot be cut: its reader keeps the half it received, but never receives it twice.
        FaultCase{"NamedPipeRecordCutShort",
                  cutShortThenAnError(lostGeneration),
                  true,
                  DuringRun::Nothing,
                  1,
                  Kept::WholeRecordsBeforeAndHalf,
                  {recordLost(lostGeneration, "Input/output error", "Invalid argument")},
                  {}},
        FaultCase{"RecordCutShortAndTheCutFails",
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
                  writeFault(lostGeneration, "EINTR"),
                  false,
                  DuringRun::Nothing,
                  0,
                  Kept::AllRecords,
                  {},
                  {}},
        FaultCase{"CloseFails",
                  "close=EIO",
                  false,
                  DuringRun::Nothing,
                  1,
                  Kept::AllRecords,
                  {},
                  {closeFailed("Input/output error")}},
        FaultCase{"CloseFailsAfterALostRecord",
                  writeFault(lostGeneration, "ENOSPC") + ",close=EIO",
                  false,
                  DuringRun::Nothing,
                  1,
                  Kept::WholeRecordsBefore,
                  {recordLost(lostGeneration, "No space left on device")},
                  {closeFailed("Input/output error")}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// Whatever the model, so outside the whole-run checks.
TEST(Visualiser, MeetsTheFileSizeSignalAsTheProgramWasGivenIt)
{
    // The program ignores the signal for its own writes, not for the processes it starts.
    const unsigned long long fileSizeSignal = 1ULL << (SIGXFSZ - 1);
    for (const bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "given ignored" : "given the default action");
        RunFolders folders;
        Launch launch;
        launch.fileSizeSignalIgnored = ignored;

        EXPECT_EQ(runProgram(folders, launch), 0);
        const std::string line = readFile(folders.log / "signals-ignored.txt");
        ASSERT_EQ(line.rfind("SigIgn:", 0), 0U) << "the stand-in did not record its signals: " << line;
        const unsigned long long mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
        EXPECT_EQ((mask & fileSizeSignal) != 0, ignored) << line;
    }
}

TEST_F(Program, PausesForOneCharacterWithTheConsoleComplete)
{
    RunFolders folders;
    Launch launch;
    launch.input = Stream::Pipe;
    RunningProgram program(folders, launch);

    ASSERT_TRUE(program.waitUntilReadingInput()) << "the program ended without waiting for input";
    EXPECT_FALSE(std::filesystem::exists(folders.log / "launches.txt"))
        << "the visualiser ran before the pause";
    std::string completion;
    expectSameLines(splitLines(readFile(folders.log / "stdout.txt"), &completion), expectedRun().consoleLines,
                    "the console during the pause");
    EXPECT_TRUE(isCompletionMessage(completion))
        << "on the console during the pause: \"" << completion << "\"";

    // One character, with the input left open, ends the pause.
    ASSERT_EQ(write(program.input(), "x", 1), 1);
    EXPECT_EQ(program.waitForExit(), 0);
    EXPECT_EQ(folders.launches(), expectedLaunches(folders));
}

TEST_F(Program, ElapsedTimeIsTheMonotonicIntervalInWholeMilliseconds)
{
    struct Case {
        const char* what;
        const char* monotonicReadings; // nanoseconds, at the start and at the end
        const char* wallClockReadings;
        const char* message;
    };
    const Case cases[] = {
        // In double precision 1.001 * 1000.0 lies a hair under 1001.
        {"1.001 s", "5000000000,6001000000", "", "Done (took 1000 ms)"},
        {"just under 3 ms", "5000000000,5002999999", "", "Done (took 2 ms)"},
        {"-2.9 ms truncates toward zero", "5000000000,4997100000", "", "Done (took -2 ms)"},
        {"the wall clock set back an hour during the run", "5000000000,5005000000",
         "7200000000000,3600000000000", "Done (took 5 ms)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunFolders folders;
        Launch launch;
        launch.environment = preloading(SCRIPTED_CLOCK_LIBRARY);
        launch.environment.push_back(std::string("SCRIPTED_MONOTONIC_CLOCK=") + c.monotonicReadings);
        launch.environment.push_back(std::string("SCRIPTED_REALTIME_CLOCK=") + c.wallClockReadings);

        EXPECT_EQ(runProgram(folders, launch), 0);
        std::string completion;
        EXPECT_EQ(splitLines(programConsole(folders), &completion).size(), nrGenerations);
        EXPECT_EQ(completion, c.message);
    }
}

} // namespace
