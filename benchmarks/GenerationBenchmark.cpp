// One generation of the simulation beside its floor: the draws that the run's sequence
// demands (1043 in the published model) and one ranking sort of the population.
#include "World.h"

#include "TestSupport.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace {

constexpr int drawsPerGeneration = nrOrganisms + nrRenewed;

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
// a ranked population whose last nrRenewed were renewed, then paid out again.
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

// An interrupted run removes its scratch folder too, with the only calls a handler may make.
std::string scratchFolder;
std::string scratchScoreFile;

extern "C" void removeScratchAndStop(int signal)
{
    unlink(scratchScoreFile.c_str());
    rmdir(scratchFolder.c_str());
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} // namespace

int main(int argc, char** argv)
{
    // The simulation writes Score.csv to the working directory: give it a scratch one.
    const ScratchDirectory scratch;
    scratchFolder = scratch.path().string();
    scratchScoreFile = (scratch.path() / "Score.csv").string();
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(signal, removeScratchAndStop);
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
