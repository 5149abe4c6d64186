// One generation of the simulation beside its floor: the 1043 draws that the run's
// sequence demands and one ranking sort of the population.
#include "World.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <streambuf>
#include <string>
#include <system_error>

namespace {

constexpr int drawsPerGeneration = 1024 + 19;

// Swallows the console lines so the terminal's speed does not enter the measurement.
class NullBuffer : public std::streambuf {
protected:
    int_type overflow(int_type character) override { return traits_type::not_eof(character); }
    std::streamsize xsputn(const char* /*text*/, std::streamsize count) override { return count; }
};

class SilencedConsole {
public:
    SilencedConsole() : previous_(std::cout.rdbuf(&null_)) {}
    ~SilencedConsole() { std::cout.rdbuf(previous_); }
    SilencedConsole(const SilencedConsole&) = delete;
    SilencedConsole& operator=(const SilencedConsole&) = delete;

private:
    NullBuffer null_;
    std::streambuf* previous_;
};

// A generation as the run drives it; Score.csv goes to the working directory.
void generation(benchmark::State& state)
{
    SilencedConsole silenced;
    World world;
    for (auto _ : state) {
        world.Tick();
        world.Evolve();
    }
    benchmark::DoNotOptimize(world.grid.organisms.data());
    state.counters["generation"] = world.generation;
}
BENCHMARK(generation);

void floorDraws(benchmark::State& state)
{
    for (auto _ : state) {
        for (int i = 0; i < drawsPerGeneration; ++i) {
            benchmark::DoNotOptimize(std::rand());
        }
    }
}
BENCHMARK(floorDraws);

// Sorts the population in the state a running simulation hands to its ranking:
// a ranked population whose last nineteen were renewed, then paid out again.
void floorSort(benchmark::State& state)
{
    SilencedConsole silenced;
    World world;
    for (int i = 0; i < 100; ++i) {
        world.Tick();
        world.Evolve();
    }
    world.Tick();
    const Grid start = world.grid;
    Grid grid = start;
    for (auto _ : state) {
        state.PauseTiming();
        grid = start;
        state.ResumeTiming();
        grid.sortByFitness();
        benchmark::DoNotOptimize(grid.organisms.data());
    }
}
BENCHMARK(floorSort);

} // namespace

int main(int argc, char** argv)
{
    // The simulation writes Score.csv to the working directory: give it a scratch one.
    std::string scratch = (std::filesystem::temp_directory_path() / "cooperation-bench-XXXXXX").string();
    if (mkdtemp(scratch.data()) == nullptr) {
        std::cerr << "cannot create a scratch directory from " << scratch << std::endl;
        return 1;
    }
    std::filesystem::current_path(scratch);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return 0;
}
