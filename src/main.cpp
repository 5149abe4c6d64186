#include "World.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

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
    "usage: cooperation [--seed N] [--no-chart]\n"
    "  --seed N    seed the random generator with N, a whole number from 0 to 4294967295, before\n"
    "              the first draw; without it the generator is never seeded, which gives the\n"
    "              published run: the run of seed 1, and with glibc's rand of seed 0 too\n"
    "  --no-chart  do not run python3 Visualize.py after the pause\n";

struct Options {
    bool seeded = false;
    unsigned int seed = 0;
    bool chart = true;
};

enum class Request { Run, Help, Refused };

// A seed as srand takes it: decimal digits only, from 0 to 2^32 - 1.
bool readSeed(const char* text, unsigned int& seed)
{
    constexpr std::uint64_t largest = 4294967295U;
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
    seed = static_cast<unsigned int>(value);
    return true;
}

// A bad command line is refused before anything is built or written: a run started without the
// seed that was meant for it would pass for that seed's run.
Request readOptions(int argc, char** argv, Options& options)
{
    for (int index = 1; index < argc; ++index) {
        const char* const argument = argv[index];
        const char* seedText = nullptr;
        if (std::strcmp(argument, "--help") == 0) {
            return Request::Help;
        }
        if (std::strcmp(argument, "--no-chart") == 0) {
            options.chart = false;
            continue;
        }
        if (std::strcmp(argument, "--seed") == 0) {
            if (index + 1 == argc) {
                std::cerr << "cooperation: --seed needs a value\n";
                return Request::Refused;
            }
            seedText = argv[++index];
        } else if (std::strncmp(argument, "--seed=", 7) == 0) {
            seedText = argument + 7;
        } else {
            std::cerr << "cooperation: unknown argument '" << argument << "'\n";
            return Request::Refused;
        }
        if (options.seeded) {
            std::cerr << "cooperation: --seed is given twice\n";
            return Request::Refused;
        }
        if (!readSeed(seedText, options.seed)) {
            std::cerr << "cooperation: --seed '" << seedText
                      << "': give a whole number from 0 to 4294967295\n";
            return Request::Refused;
        }
        options.seeded = true;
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
    World world;

    // Monotonic, so that a clock set back during the run cannot yield a negative time.
    const auto start = std::chrono::steady_clock::now();
    while (world.generation <= lastGeneration) {
        std::cout << "Num of Gen: " << world.generation;
        world.Tick();
        world.Evolve();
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

    // Only a pause: whatever is read, end of file included, the run goes on.
    static_cast<void>(std::getchar());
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
