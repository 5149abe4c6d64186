#include "World.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The signal that asks the run to stop before its end (Ctrl-C's SIGINT, or SIGPIPE when the
// console's reader has gone, as `| head` does); 0 while none has. Caught, rather than ending the
// program mid-generation, so that the run stops between two generations and says how far it got.
namespace {
volatile std::sig_atomic_t stopSignal = 0;
}

extern "C" {
static void askToStop(int signal)
{
    stopSignal = signal;
}
}

namespace {

// A standard descriptor closed at start would be the lowest free one when Score.csv is
// opened, and console lines or the visualiser's messages would land among the records. Each
// closed one is held by /dev/null, opened in the direction it is not used in, so that using
// it still fails as it would have.
void holdClosedStandardDescriptors()
{
    for (const int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
            // Opening takes the lowest free descriptor, which is this one.
            static_cast<void>(open("/dev/null", descriptor == STDIN_FILENO ? O_WRONLY : O_RDONLY));
        }
    }
}

const char* const usage =
    "usage: cooperation [--seed N] [--pace MS] [--no-chart]\n"
    "  --seed N    seed the random generator with N, a whole number from 0 to 4294967295, before\n"
    "              the first draw; without it the generator is never seeded, which gives the\n"
    "              published run: the run of seed 1, and with glibc's rand of seed 0 too\n"
    "  --pace MS   wait MS milliseconds (0 to 60000) after each generation's line, so that the\n"
    "              run can be watched; the time the program reports includes the waits\n"
    "  --no-chart  do not run python3 Visualize.py after the pause\n";

struct Options {
    bool seeded = false;
    unsigned int seed = 0;
    bool paced = false;
    unsigned int pace = 0; // milliseconds
    bool chart = true;
};

enum class Request { Run, Help, Refused };

// A whole number of decimal digits only, from 0 to largest: a seed as srand takes it, a pace.
bool readWhole(const char* text, std::uint64_t largest, unsigned int& whole)
{
    std::uint64_t value = 0;
    if (*text == '\0') {
        return false;
    }
    for (const char* digit = text; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(*digit - '0');
        if (value > largest) {
            return false;
        }
    }
    whole = static_cast<unsigned int>(value);
    return true;
}

constexpr std::uint64_t largestSeed = 4294967295U;
constexpr std::uint64_t slowestPace = 60000;

enum class Match { Not, Taken, Refused };

// An option of a whole number, as `--name N` or `--name=N`, given once and from 0 to largest:
// Refused, with the reason on standard error, where it cannot be followed.
Match readNumber(const char* name, std::uint64_t largest, const char* what, int argc, char** argv, int& index,
                 bool& given, unsigned int& value)
{
    const char* const argument = argv[index];
    const size_t length = std::strlen(name);
    const char* text = nullptr;
    if (std::strcmp(argument, name) == 0) {
        if (index + 1 == argc) {
            std::cerr << "cooperation: " << name << " needs a value\n";
            return Match::Refused;
        }
        text = argv[++index];
    } else if (std::strncmp(argument, name, length) == 0 && argument[length] == '=') {
        text = argument + length + 1;
    } else {
        return Match::Not;
    }
    if (given) {
        std::cerr << "cooperation: " << name << " is given twice\n";
        return Match::Refused;
    }
    if (!readWhole(text, largest, value)) {
        std::cerr << "cooperation: " << name << " '" << text << "': give " << what << "\n";
        return Match::Refused;
    }
    given = true;
    return Match::Taken;
}

// A bad command line is refused before anything is built or written: a run started without the
// seed that was meant for it would pass for that seed's run.
Request readOptions(int argc, char** argv, Options& options)
{
    for (int index = 1; index < argc; ++index) {
        const char* const argument = argv[index];
        if (std::strcmp(argument, "--help") == 0) {
            return Request::Help;
        }
        if (std::strcmp(argument, "--no-chart") == 0) {
            options.chart = false;
            continue;
        }
        Match match = readNumber("--seed", largestSeed, "a whole number from 0 to 4294967295", argc, argv,
                                 index, options.seeded, options.seed);
        if (match == Match::Not) {
            match = readNumber("--pace", slowestPace, "a whole number of milliseconds from 0 to 60000", argc,
                               argv, index, options.paced, options.pace);
        }
        if (match == Match::Not) {
            std::cerr << "cooperation: unknown argument '" << argument << "'\n";
            return Request::Refused;
        }
        if (match == Match::Refused) {
            return Request::Refused;
        }
    }
    return Request::Run;
}

// The shortest text that reads back as the same float, so that the visualiser works out the
// model from the very value the program used.
std::string floatText(float value)
{
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    return {text, written.ptr};
}

// Tells the visualiser the model this program was built with, and its seed, so that the chart of
// a changed build draws that build's model rather than the published one.
void describeRunToVisualiser(const Options& options)
{
    const std::string values[][2] = {
        {"COOPERATION_RENEWED", std::to_string(nrRenewed)},
        {"COOPERATION_THRESHOLD", floatText(cooperationThreshold)},
        {"COOPERATION_DEFECTOR_BONUS", floatText(defectorBonus)},
        {"COOPERATION_GENERATIONS", std::to_string(lastGeneration + 1)},
        {"COOPERATION_WIDTH", std::to_string(width)},
        {"COOPERATION_HEIGHT", std::to_string(height)},
    };
    for (const auto& value : values) {
        static_cast<void>(setenv(value[0].c_str(), value[1].c_str(), 1));
    }
    if (options.seeded) {
        static_cast<void>(setenv("COOPERATION_SEED", std::to_string(options.seed).c_str(), 1));
    } else {
        static_cast<void>(unsetenv("COOPERATION_SEED"));
    }
}

// Caught where they would have ended the program, never where they were ignored. At the pause,
// without SA_RESTART, so that the wait for a key ends at once instead of going on.
void catchStopSignals(bool restart)
{
    struct sigaction action {};
    action.sa_handler = askToStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = restart ? SA_RESTART : 0;
    for (const int signal : {SIGINT, SIGPIPE}) {
        struct sigaction given {};
        if (sigaction(signal, nullptr, &given) == 0 && given.sa_handler != SIG_IGN) {
            static_cast<void>(sigaction(signal, &action, nullptr));
        }
    }
}

// A chart the visualiser drew of an earlier Score.csv, which would pass for this run's until the
// visualiser draws again, and a run stopped before its end never does: it goes once Score.csv
// is emptied. Only the visualiser's own chart of Score.csv, by either name it gives one, and
// known by its title; a link or any other file stays.
void removeEarlierChart()
{
    const std::string_view title = "<title>Cooperation under selection: Score.csv</title>";
    for (const char* const name : {"Score.svg", "Score.csv.svg"}) {
        const int descriptor = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (descriptor < 0) {
            continue;
        }
        struct stat status {};
        char head[4096];
        const bool regular = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
        const ssize_t size = regular ? read(descriptor, head, sizeof head) : -1;
        static_cast<void>(close(descriptor));
        if (size > 0
            && std::string_view(head, static_cast<size_t>(size)).find(title) != std::string_view::npos) {
            static_cast<void>(unlink(name));
        }
    }
}

void waitFor(unsigned int milliseconds)
{
    const timespec interval{static_cast<time_t>(milliseconds / 1000),
                            static_cast<long>(milliseconds % 1000) * 1000000L};
    // Cut short by a signal, which is the end of the wait that the user asked for.
    static_cast<void>(nanosleep(&interval, nullptr));
}

// The command that draws the chart the program would have drawn: of this program's model.
std::string chartCommand()
{
    return "python3 Visualize.py --renewed " + std::to_string(nrRenewed) + " --threshold "
        + floatText(cooperationThreshold) + " --defector-bonus " + floatText(defectorBonus);
}

// Says on standard error why the run stopped before drawing its chart and what it leaves, then
// ends the program by the signal that stopped it, as that signal would have. A closed console
// has been reported already, by the line that could not be written.
[[noreturn]] void stopRun(int signal, World& world, const Options& options, bool atThePause)
{
    const int generations = world.generation;
    std::string said =
        signal == SIGPIPE ? "its console's reader has gone, so the run stopped" : "stopped by Ctrl-C";
    said += atThePause ? " at the pause" : " after generation " + std::to_string(generations - 1);
    if (world.scoreFileFailed) {
        said += ": Score.csv keeps only the whole records written before the failure said above";
    } else if (generations == lastGeneration + 1) {
        said += ": Score.csv holds the whole run, generations 0-" + std::to_string(lastGeneration);
    } else {
        said += ": Score.csv holds " + std::string(generations == 1 ? "generation 0" : "generations 0-")
            + (generations == 1 ? "" : std::to_string(generations - 1))
            + " (each record whole) of a whole run's " + std::to_string(lastGeneration + 1);
    }
    if (options.chart) {
        said += "; the chart was not drawn, and " + chartCommand() + " draws it";
    }
    // The terminal shows ^C where the cursor stands: the message goes on a line of its own.
    std::cerr << (isatty(STDERR_FILENO) != 0 ? "\ncooperation: " : "cooperation: ") << said << std::endl;
    world.CloseScoreFile();
    static_cast<void>(std::signal(signal, SIG_DFL));
    static_cast<void>(std::raise(signal));
    std::_Exit(128 + signal);
}

} // namespace

int main(int argc, char** argv)
{
    holdClosedStandardDescriptors();
    Options options;
    switch (readOptions(argc, argv, options)) {
    case Request::Help:
        std::cout << usage << std::flush;
        return std::cout.good() ? EXIT_SUCCESS : EXIT_FAILURE;
    case Request::Refused:
        std::cerr << usage << std::flush;
        return 2;
    case Request::Run:
        break;
    }
    // Past a file-size limit (ulimit -f) the kernel's signal would end the run in the middle of
    // a record; ignored, the write fails with "File too large" and is reported like any other.
    const auto givenFileSizeAction = std::signal(SIGXFSZ, SIG_IGN);
    if (options.seeded) {
        // Before the first draw, so that the whole run follows from the seed.
        std::srand(options.seed);
    }
    catchStopSignals(true);
    World world;
    if (!world.scoreFileFailed) {
        removeEarlierChart();
    }

    // Monotonic, so that a clock set back during the run cannot yield a negative time.
    const auto start = std::chrono::steady_clock::now();
    while (world.generation <= lastGeneration) {
        std::cout << "Num of Gen: " << world.generation;
        world.Tick();
        if (options.paced) {
            waitFor(options.pace);
        }
        world.Evolve();
        if (stopSignal != 0) {
            stopRun(stopSignal, world, options, false);
        }
    }
    const auto end = std::chrono::steady_clock::now();

    const std::int64_t nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    const double seconds = static_cast<double>(nanoseconds) / 1000000000.0;
    const auto milliseconds = static_cast<std::int64_t>(seconds * 1000.0);
    // Flushed, with no line break, so that it stands on the console during the pause and
    // before anything the visualiser prints.
    std::cout << "Done (took " << milliseconds << " ms)" << std::flush;
    world.CheckConsole();

    // Only a pause: whatever is read, end of file included, the run goes on; Ctrl-C ends it.
    catchStopSignals(false);
    if (stopSignal == 0) {
        static_cast<void>(std::getchar());
    }
    if (stopSignal != 0) {
        stopRun(stopSignal, world, options, true);
    }
    // The visualiser's outcome does not concern the run. Score.csv stays open while it
    // runs, every record already flushed. The visualiser meets a file-size limit as the
    // program was given it, not as the program handles it for its own writes; nothing is
    // written here meanwhile.
    if (options.chart) {
        describeRunToVisualiser(options);
        if (givenFileSizeAction != SIG_ERR) {
            static_cast<void>(std::signal(SIGXFSZ, givenFileSizeAction));
        }
        static_cast<void>(std::system("python3 Visualize.py"));
        static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
    }
    world.CloseScoreFile();

    return world.scoreFileFailed || world.consoleFailed ? EXIT_FAILURE : EXIT_SUCCESS;
}
