#ifndef PROGRAM_RUN_H
#define PROGRAM_RUN_H

// Runs a built program as a user would, for tests that check what it does as a whole: its
// standard streams connected as asked, limits and environment set, a stand-in `python3` first
// on its search path that records how the program launched it, and what the run left behind.
// Every helper here that cannot do its job throws std::runtime_error saying why, which fails
// the test that called it.

#include "TestSupport.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

// Long enough for a whole run in the slowest build the suite runs in.
constexpr std::chrono::seconds patience{240};

std::vector<std::string> splitLines(const std::string& text, std::string* rest = nullptr);

// What one of the program's standard streams is connected to.
enum class Stream {
    File, // standard output or error: the run folder's stdout.txt or stderr.txt
    Closed,
    NullDevice,
    FullDevice,
    Pipe, // standard input: a pipe the test writes to
    ClosedPipe, // standard output: a pipe whose reader has gone, as `| head` leaves it
};

struct Launch {
    Stream input = Stream::NullDevice;
    Stream output = Stream::File;
    Stream error = Stream::File;
    std::vector<std::string> environment; // NAME=value, replacing the test's own of that name
    long fileSizeLimit = 0; // bytes any file may reach; 0 for no limit
    // The disposition of the file-size limit's signal: a user's shell leaves it at its default,
    // which kills the writer; a batch system may have it ignored.
    bool fileSizeSignalIgnored = false;
    std::vector<std::string> arguments; // the program's, after its name
};

// The folders of one run, in a scratch folder of their own: the program's working directory,
// a log folder beside it for the console and what the stand-in interpreter records, and a
// folder that puts the stand-in on the path. The stand-in records how it was started, what it
// inherited (the COOPERATION_* variables of its environment among it), and what Score.csv and the console
// held when it started; then it writes one line to standard output and one to standard error, and frees the
// run folder's file "ballast".
class RunFolders {
public:
    RunFolders();

    const std::filesystem::path& run() const { return run_; }
    const std::filesystem::path& log() const { return log_; }
    const std::filesystem::path& bin() const { return bin_; }

    // The stand-in's own lines on the console, which come after the program's.
    static const std::string visualiserOutput;
    static const std::string visualiserMessage;

    // How the stand-in was started, once per launch: its arguments, the working directory, the
    // shell that ran it and the command that shell was given.
    std::vector<std::string> launches() const;
    // What a single launch by the program should have recorded.
    std::vector<std::string> expectedLaunch() const;
    // The console as the program left it: all of standard output but the stand-in's line,
    // which must come last (a test failure otherwise).
    std::string programConsole() const;
    std::string console() const { return readFile(log_ / "stdout.txt"); }
    std::vector<std::string> errorLines() const { return splitLines(readFile(log_ / "stderr.txt")); }
    std::string scoreFile() const { return readFile(run_ / "Score.csv"); }
    // Score.csv and the console when the stand-in started, and the files it held open.
    std::string scoreFileAtLaunch() const { return readFile(log_ / "score-at-launch.csv"); }
    std::string consoleAtLaunch() const { return readFile(log_ / "console-at-launch.txt"); }
    std::vector<std::string> descriptorsAtLaunch() const;
    // The stand-in's environment variables named COOPERATION_*, as NAME=value, in order.
    std::vector<std::string> visualiserEnvironment() const
    {
        return splitLines(readFile(log_ / "environment.txt"));
    }
    // The stand-in's /proc status line of ignored signals.
    std::string signalsIgnoredAtLaunch() const { return readFile(log_ / "signals-ignored.txt"); }

private:
    ScratchDirectory scratch_;
    std::filesystem::path run_;
    std::filesystem::path log_;
    std::filesystem::path bin_;
};

// The program, started on construction and killed on destruction if still running.
class RunningProgram {
public:
    RunningProgram(const std::filesystem::path& executable, const RunFolders& folders, const Launch& launch);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // The write end of a piped standard input.
    int input() const { return input_; }

    // Its exit status, or 128 plus the signal that ended it.
    int waitForExit();
    // True once the program sits in a read of its standard input; false if it ended first.
    // Only where systemCallsUnseen() is empty.
    bool waitUntilReadingInput();
    // True once the program has stopped (SIGSTOP); false if it ended first.
    bool waitUntilStopped();
    void resume() const;
    void signal(int number) const;

private:
    bool hasExited();

    pid_t pid_ = -1;
    int input_ = -1;
    int status_ = 0;
    bool exited_ = false;
};

int runProgram(const std::filesystem::path& executable, const RunFolders& folders, const Launch& launch = {});

// Why a process's system call cannot be seen here (in /proc/PID/syscall, as some containers
// and hardened kernels hide it), probed once; empty where it can.
const std::string& systemCallsUnseen();

// The environment that preloads a library into the program.
std::vector<std::string> preloading(const char* library);

// Mounts a tmpfs of the given size on the folder, in a mount namespace of this process's own,
// so that nothing outside sees it and it vanishes with the test. Returns why it could not, or
// nothing: where the machine allows no such mount, the test is skipped with that reason.
std::string mountSmallDisk(const std::filesystem::path& folder, long bytes);

class Unmount {
public:
    explicit Unmount(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~Unmount();
    Unmount(const Unmount&) = delete;
    Unmount& operator=(const Unmount&) = delete;

private:
    std::filesystem::path folder_;
};

// Reads a named pipe to its end in a process of its own, keeping what it received in a file.
class PipeReader {
public:
    PipeReader(const std::filesystem::path& pipe, const std::filesystem::path& received);
    ~PipeReader();
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    // True once the reader has met the end of the pipe and kept all it read.
    bool waitForEnd();

private:
    pid_t pid_ = -1;
    bool ended_ = false;
};

#endif
