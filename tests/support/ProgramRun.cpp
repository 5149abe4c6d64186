#include "ProgramRun.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// The stand-in for the interpreter that the program launches.
const char* const standInInterpreter = R"sh(#!/bin/sh
log=$STAND_IN_LOG
for descriptor in /proc/$$/fd/*; do readlink "$descriptor"; done >"$log/descriptors.txt"
grep '^SigIgn:' /proc/$$/status >"$log/signals-ignored.txt"
env | grep '^COOPERATION_' | LC_ALL=C sort >"$log/environment.txt"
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

// The default argument reads errno at the call, so a caller that makes another system call first
// has to save the error and pass it.
[[noreturn]] void cannot(const std::string& what, int error = errno)
{
    throw std::runtime_error("cannot " + what + ": " + std::strerror(error));
}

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
        // Duplicated, because the common path below closes this descriptor while the constructor
        // still needs its own pipe end.
        descriptor = dup(pipeEnd);
        break;
    case Stream::ClosedPipe: {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == 0) {
            // With no reader left, a write to the other end raises SIGPIPE, or fails with EPIPE
            // where that signal is ignored.
            close(ends[0]);
            descriptor = ends[1];
        }
        break;
    }
    case Stream::Closed:
        // Returned before the check below, since -1 here is a request that the child close the
        // stream and not a failed open.
        return -1;
    }
    if (descriptor < 0) {
        cannot("open the program's standard stream " + std::to_string(target));
    }
    // Takes the lowest free descriptor from 10 up, so that no dup2 onto 0, 1 or 2 in the child can
    // overwrite a source still to be used. The copy closes on exec, while the one dup2 makes stays
    // open.
    const int high = fcntl(descriptor, F_DUPFD_CLOEXEC, 10);
    // Saved because the close that follows may change errno.
    const int error = errno;
    close(descriptor);
    if (high < 0) {
        cannot("move a standard stream out of the way", error);
    }
    return high;
}

// The test's environment, with the given variables in place of its own of the same names.
std::vector<std::string> environmentWith(const std::vector<std::string>& given)
{
    std::vector<std::string> environment = given;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string inherited = *variable;
        // The name keeps its '=', so that a given "PATH=/x" replaces "PATH=/usr/bin" but leaves
        // "PATHS=1" alone.
        const std::string name = inherited.substr(0, inherited.find('=') + 1);
        if (std::none_of(given.begin(), given.end(),
                         [&name](const std::string& own) { return own.rfind(name, 0) == 0; })) {
            environment.push_back(inherited);
        }
    }
    return environment;
}

// What a child that could not start the program tells its parent, through a pipe that closes
// on a successful exec.
struct StartFailure {
    // A fixed array and not a std::string, so that the struct can go through the pipe as plain
    // bytes.
    char step[32];
    int error;
};

// Runs only in the forked child. It tells the parent which step failed and with what error, then
// ends the child without returning to the test's code.
[[noreturn]] void childFails(int report, const char* step)
{
    StartFailure failure{};
    // One byte less than the array is copied into a zeroed struct, so the text stays terminated
    // even when it is cut.
    std::strncpy(failure.step, step, sizeof failure.step - 1);
    failure.error = errno;
    // Said on the child's standard error too, for anyone reading it, where it is open.
    const std::string line = std::string("cannot ") + step + ": " + std::strerror(failure.error) + "\n";
    static_cast<void>(write(STDERR_FILENO, line.data(), line.size()));
    static_cast<void>(write(report, &failure, sizeof failure));
    // Not exit, which would run the exit handlers and flush the buffers copied from the test
    // process. 127 is what shells give for a command they cannot find.
    _exit(127);
}

// The stream is a temporary, so the text is flushed and the file closed before the next statement
// runs.
void writeText(const char* path, const std::string& text)
{
    std::ofstream(path) << text;
}

} // namespace

// Gives only the lines that end in a newline; what follows the last newline goes to rest, if asked
// for. For example, "a\nb" gives the one line "a" and leaves "b", while "a\n" gives "a" and leaves
// an empty rest.
std::vector<std::string> splitLines(const std::string& text, std::string* rest)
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

const std::string RunFolders::visualiserOutput = "output of the visualiser\n";
const std::string RunFolders::visualiserMessage = "message of the visualiser";

RunFolders::RunFolders()
    : run_(scratch_.path() / "run"), log_(scratch_.path() / "log"), bin_(scratch_.path() / "bin")
{
    for (const auto& folder : {run_, log_, bin_}) {
        std::filesystem::create_directory(folder);
    }
    // The temporary stream closes the script here, which matters because Linux refuses to execute
    // a file that is still open for writing.
    std::ofstream(bin_ / "python3") << standInInterpreter;
    std::filesystem::permissions(bin_ / "python3", std::filesystem::perms::owner_all);
}

std::vector<std::string> RunFolders::launches() const
{
    return splitLines(readFile(log_ / "launches.txt"));
}

std::vector<std::string> RunFolders::expectedLaunch() const
{
    return {"args: Visualize.py", "cwd: " + std::filesystem::canonical(run_).string(), "shell: sh",
            "command: python3 Visualize.py"};
}

std::string RunFolders::programConsole() const
{
    std::string text = console();
    // The smaller size is subtracted so that the index cannot wrap below zero. A console of 10
    // characters, shorter than the 25 expected, gives 0, and the comparison below then fails.
    const size_t own = text.size() - std::min(text.size(), visualiserOutput.size());
    if (text.substr(own) != visualiserOutput) {
        throw std::runtime_error("the visualiser's output is not last on the console, which ends in: \""
                                 + text.substr(text.size() - std::min<size_t>(text.size(), 100)) + "\"");
    }
    text.resize(own);
    return text;
}

std::vector<std::string> RunFolders::descriptorsAtLaunch() const
{
    std::vector<std::string> held = splitLines(readFile(log_ / "descriptors.txt"));
    // The script's listing is redirected into this very file, so the file must be among the
    // descriptors listed. If it is missing, the listing did not work and an empty result would
    // prove nothing.
    if (std::find(held.begin(), held.end(),
                  std::filesystem::weakly_canonical(log_ / "descriptors.txt").string())
        == held.end()) {
        throw std::runtime_error("the stand-in's descriptors were not listed");
    }
    return held;
}

RunningProgram::RunningProgram(const std::filesystem::path& executable, const RunFolders& folders,
                               const Launch& launch)
{
    // The stand-in comes first on the search path.
    const char* const path = std::getenv("PATH");
    std::vector<std::string> given = launch.environment;
    given.push_back("PATH=" + folders.bin().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    given.push_back("STAND_IN_LOG=" + folders.log().string());
    std::vector<std::string> environment = environmentWith(given);
    // Holds pointers into the strings of environment, which must therefore not grow or change from
    // here until the child has called execve. The same goes for argv and arguments.
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    std::string name = executable.string();
    std::vector<std::string> arguments = launch.arguments;
    std::vector<char*> argv{name.data()};
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    int pipeEnds[2] = {-1, -1};
    if (launch.input == Stream::Pipe && pipe2(pipeEnds, O_CLOEXEC) != 0) {
        cannot("make a pipe for the program's standard input");
    }
    const Stream streams[3] = {launch.input, launch.output, launch.error};
    const std::filesystem::path files[3] = {"", folders.log() / "stdout.txt", folders.log() / "stderr.txt"};
    int sources[3];
    for (int target = 0; target < 3; ++target) {
        sources[target] = streamSource(streams[target], target, files[target], pipeEnds[0]);
    }
    // Both ends close on exec, so a successful start reads as end of file in the parent, and a
    // failed one as a StartFailure.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        cannot("make a pipe to hear how the start went");
    }
    pid_ = fork();
    if (pid_ < 0) {
        cannot("start the program (fork)");
    }
    if (pid_ == 0) {
        for (int target = 0; target < 3; ++target) {
            // A source of -1 means the stream is to be closed; any other is copied onto its target
            // number.
            if (sources[target] >= 0 ? dup2(sources[target], target) < 0 : close(target) != 0) {
                childFails(report[1], "connect a standard stream");
            }
        }
        if (chdir(folders.run().c_str()) != 0) {
            childFails(report[1], "enter the run folder");
        }
        // An ignored signal stays ignored across exec, so the default is set explicitly too, lest
        // the test process's own setting reach the program.
        std::signal(SIGXFSZ, launch.fileSizeSignalIgnored ? SIG_IGN : SIG_DFL);
        if (launch.fileSizeLimit > 0) {
            // The soft and the hard limit are equal, so an unprivileged program cannot raise its
            // limit again.
            const rlimit limit{static_cast<rlim_t>(launch.fileSizeLimit),
                               static_cast<rlim_t>(launch.fileSizeLimit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                childFails(report[1], "set the file-size limit");
            }
        }
        execve(executable.c_str(), argv.data(), envp.data());
        childFails(report[1], "run the program");
    }
    // The parent must give up its own write end, or the read below would never see end of file
    // after a successful exec.
    close(report[1]);
    for (const int source : sources) {
        if (source >= 0) {
            close(source);
        }
    }
    if (pipeEnds[0] >= 0) {
        close(pipeEnds[0]);
    }
    // Stays -1 unless the input is a pipe, and the destructor then has nothing to close.
    input_ = pipeEnds[1];
    StartFailure failure{};
    ssize_t heard = 0;
    do {
        heard = read(report[0], &failure, sizeof failure);
    } while (heard < 0 && errno == EINTR);
    close(report[0]);
    if (heard > 0) {
        // The child is reaped here because the destructor does not run for an object whose
        // constructor throws.
        waitpid(pid_, nullptr, 0);
        exited_ = true;
        cannot(std::string(failure.step) + " (" + executable.string() + ")", failure.error);
    }
}

// Kills a program that has not been reaped yet, so that a failed test leaves no process behind.
// SIGKILL also ends one that is stopped.
RunningProgram::~RunningProgram()
{
    if (input_ >= 0) {
        close(input_);
    }
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int RunningProgram::waitForExit()
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!hasExited()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the program did not end within " + std::to_string(patience.count())
                                     + " s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A program ended by a signal gives 128 plus its number, as in shells: SIGKILL, 9, gives 137.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

// Returns true once the program is seen inside a read of descriptor 0, and false if it ends first.
bool RunningProgram::waitUntilReadingInput()
{
    if (!systemCallsUnseen().empty()) {
        throw std::runtime_error("a process's system call cannot be seen here: " + systemCallsUnseen());
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // The kernel shows the call's number and then its arguments in hexadecimal. The closing space
    // ends the descriptor, so that only 0 itself matches.
    const std::string readingInput = std::to_string(SYS_read) + " 0x0 ";
    while (!hasExited()) {
        if (readFile("/proc/" + std::to_string(pid_) + "/syscall").rfind(readingInput, 0) == 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the program did not come to read its input within "
                                     + std::to_string(patience.count()) + " s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Returns true when the program has stopped, and false when it has ended instead. A stopped
// program needs resume before waitForExit can see it end.
bool RunningProgram::waitUntilStopped()
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!exited_) {
        int status = 0;
        // WUNTRACED makes waitpid report stops as well as ends.
        const pid_t changed = waitpid(pid_, &status, WNOHANG | WUNTRACED);
        if (changed == pid_ && WIFSTOPPED(status)) {
            return true;
        }
        if (changed == pid_) {
            // This waitpid has reaped the program, so the result is kept for waitForExit, which
            // could not get it again.
            exited_ = true;
            status_ = status;
        } else if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the program did not stop within " + std::to_string(patience.count())
                                     + " s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void RunningProgram::resume() const
{
    if (kill(pid_, SIGCONT) != 0) {
        cannot("let the program go on");
    }
}

void RunningProgram::signal(int number) const
{
    if (kill(pid_, number) != 0) {
        cannot("signal the program");
    }
}

bool RunningProgram::hasExited()
{
    if (!exited_) {
        const pid_t changed = waitpid(pid_, &status_, WNOHANG);
        if (changed < 0) {
            cannot("wait for the program");
        }
        // waitpid gives 0 while the program still runs, and its pid once it has ended and status_
        // is filled.
        exited_ = changed == pid_;
    }
    return exited_;
}

int runProgram(const std::filesystem::path& executable, const RunFolders& folders, const Launch& launch)
{
    RunningProgram program(executable, folders, launch);
    return program.waitForExit();
}

// Gives an empty string where /proc/PID/syscall can be used, otherwise the reason it cannot. The
// probe runs once and its answer is kept for the process's life.
const std::string& systemCallsUnseen()
{
    // A child of this process's own, waiting in a read of a pipe that stays empty, shows that
    // read where the kernel tells and lets a parent look.
    static const std::string unseen = [] {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            cannot("make a pipe to probe /proc/PID/syscall");
        }
        const pid_t child = fork();
        if (child < 0) {
            cannot("start a child to probe /proc/PID/syscall (fork)");
        }
        if (child == 0) {
            char nothing = 0;
            static_cast<void>(read(ends[0], &nothing, 1));
            _exit(0);
        }
        std::ostringstream expected;
        // The call number is written before std::hex takes effect, so only the descriptor is in
        // hexadecimal: 10 appears as 0xa.
        expected << SYS_read << " 0x" << std::hex << ends[0] << " ";
        const std::string reading = expected.str();
        std::string shown;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        const std::string file = "/proc/" + std::to_string(child) + "/syscall";
        // Repeated because the child may not have reached its read yet; a file that cannot be
        // opened ends the wait at once.
        while (std::chrono::steady_clock::now() < deadline && std::ifstream(file).is_open()) {
            shown = readFile(file);
            if (shown.rfind(reading, 0) == 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        close(ends[0]);
        close(ends[1]);
        if (shown.rfind(reading, 0) == 0) {
            return std::string();
        }
        return shown.empty()
            ? std::string("/proc/PID/syscall cannot be read")
            : "/proc/PID/syscall shows \"" + shown.substr(0, shown.find('\n')) + "\" for a read";
    }();
    return unseen;
}

std::vector<std::string> preloading(const char* library)
{
    // LD_PRELOAD splits its list at spaces, so a library in a folder whose path has one (a
    // checkout under "My projects") is named bare and found through LD_LIBRARY_PATH, which does not.
    const std::filesystem::path path(library);
    // The sanitizers' runtime would otherwise insist on being loaded first.
    const char* const sanitizerOptions = std::getenv("ASAN_OPTIONS");
    // For "/My projects/lib.so" this gives LD_PRELOAD=lib.so and LD_LIBRARY_PATH=/My projects. The
    // test's own sanitizer options are kept, with the extra one appended after a colon.
    return {"LD_PRELOAD=" + path.filename().string(), "LD_LIBRARY_PATH=" + path.parent_path().string(),
            std::string("ASAN_OPTIONS=") + (sanitizerOptions != nullptr ? sanitizerOptions : "")
                + ":verify_asan_link_order=0"};
}

// Returns an empty string once the disk is mounted, otherwise why it could not be. It moves the
// calling process itself into a new mount namespace, which children started later inherit. The
// fallback to a user namespace works only while the process has a single thread.
std::string mountSmallDisk(const std::filesystem::path& folder, long bytes)
{
    if (unshare(CLONE_NEWNS) != 0) {
        // Without the privilege, the owner of a user namespace of its own may mount too.
        const uid_t uid = getuid();
        // Both ids are read before unshare, since in a new user namespace they show as the
        // overflow id until they are mapped.
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return std::string("no mount namespace can be made here (") + std::strerror(errno)
                + "): run the tests as root, or where unprivileged user namespaces are allowed "
                  "(sysctl kernel.unprivileged_userns_clone=1)";
        }
        // The kernel lets an unprivileged process write gid_map only after setgroups has been
        // denied, so this comes first.
        writeText("/proc/self/setgroups", "deny");
        // Maps one id to itself: for user 1000 the line is "1000 1000 1".
        writeText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
        writeText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    }
    // Private, so that the mount cannot propagate out; in a chroot "/" is no mount point and
    // this fails.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("the mounts cannot be made private, as in a chroot (") + std::strerror(errno)
            + "): run the tests outside it, or make its root a mount point first (mount --bind DIR DIR, "
              "then chroot DIR)";
    }
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) != 0) {
        return std::string("a small tmpfs cannot be mounted here (") + std::strerror(errno)
            + "): run the tests where tmpfs may be mounted, outside a container that forbids it";
    }
    return {};
}

Unmount::~Unmount()
{
    // MNT_DETACH takes the mount out of the tree at once, even while files on it are still open.
    umount2(folder_.c_str(), MNT_DETACH);
}

// Copies the pipe into a file from a child process, because opening a named pipe for reading
// blocks until a writer opens it, which would hold up the test.
PipeReader::PipeReader(const std::filesystem::path& pipe, const std::filesystem::path& received)
{
    pid_ = fork();
    if (pid_ < 0) {
        cannot("start a reader of the pipe (fork)");
    }
    if (pid_ == 0) {
        const int in = open(pipe.c_str(), O_RDONLY);
        const int out = open(received.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0) {
            _exit(126);
        }
        char buffer[4096];
        // A count of 0 means that every writer has closed the pipe. An interrupted read is tried
        // again; any other error, or a write that is cut short, ends the child with 1.
        for (ssize_t count; (count = read(in, buffer, sizeof buffer)) != 0;) {
            if (count < 0 ? errno != EINTR : write(out, buffer, static_cast<size_t>(count)) != count) {
                _exit(1);
            }
        }
        _exit(0);
    }
}

PipeReader::~PipeReader()
{
    // The reader may still be blocked waiting for a writer, so it is killed and not waited for.
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool PipeReader::waitForEnd()
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    int status = 0;
    while (!ended_) {
        // waitpid gives 0 while the reader still runs, so ended_ turns true only when it has been
        // reaped and status is set.
        ended_ = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!ended_ && std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the pipe's reader did not end within "
                                     + std::to_string(patience.count()) + " s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
