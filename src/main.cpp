#include "World.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>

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

} // namespace

int main()
{
    holdClosedStandardDescriptors();
    // Past a file-size limit (ulimit -f) the kernel's signal would end the run in the middle of
    // a record; ignored, the write fails with "File too large" and is reported like any other.
    const auto givenFileSizeAction = std::signal(SIGXFSZ, SIG_IGN);
#ifdef COOPERATION_SEED
    // A build for one replicate of a model: its draws start from this seed instead of the state
    // of a generator that was never seeded.
    std::srand(COOPERATION_SEED);
#endif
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
    if (givenFileSizeAction != SIG_ERR) {
        static_cast<void>(std::signal(SIGXFSZ, givenFileSizeAction));
    }
    static_cast<void>(std::system("python3 Visualize.py"));
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
    world.CloseScoreFile();

    return world.scoreFileFailed || world.consoleFailed ? EXIT_FAILURE : EXIT_SUCCESS;
}
