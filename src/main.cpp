#include "World.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>

int main()
{
    World world;

    // Monotonic, so that a clock set back during the run cannot yield a negative time.
    const auto start = std::chrono::steady_clock::now();
    while (world.generation <= 9999) {
        std::cout << "Num of Gen: " << world.generation;
        world.Tick();
        world.Evolve();
    }
    const auto end = std::chrono::steady_clock::now();

    const std::int64_t nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    const double seconds = static_cast<double>(nanoseconds) / 1000000000.0;
    const auto milliseconds = static_cast<std::int64_t>(seconds * 1000.0);
    std::cout << "Done (took " << milliseconds << " ms)";

    // Only a pause: whatever is read, end of file included, the run goes on.
    static_cast<void>(std::getchar());
    // The visualiser's outcome does not concern the run. Score.csv stays open while it
    // runs, every record already flushed.
    static_cast<void>(std::system("python3 Visualize.py"));

    return world.scoreFileFailed ? EXIT_FAILURE : EXIT_SUCCESS;
}
