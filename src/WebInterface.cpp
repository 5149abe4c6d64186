// The page's way into the simulation, in place of main: a run of this build's model started from
// a seed, advanced some generations at a time, and read back as the console program prints and
// archives it. The page has its own pause, clock and chart, so none of main's are here; each
// generation is run as main runs it. Built for the web only (src/CMakeLists.txt), and natively
// for its test.

#include "WebInterface.h"

#include "World.h"

#include <cerrno>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

const char* const scoreFileName = "Score.csv";

// The run under way, with what the last advance left: its console lines, and the bytes Score.csv
// received, read back from the file, so that the page gets the records the run really wrote.
struct WebRun {
    std::optional<World> world;
    std::stringbuf console;
    std::string consoleLines;
    std::string records;
    int scoreFile = -1; // Score.csv, open for reading
    bool readFailed = false;
};

WebRun& run()
{
    static WebRun current;
    return current;
}

void endRun(WebRun& current)
{
    if (current.scoreFile >= 0) {
        static_cast<void>(close(current.scoreFile));
        current.scoreFile = -1;
    }
    current.world.reset();
}

// Appends what Score.csv holds beyond what was read of it before.
void readNewRecords(WebRun& current)
{
    char block[4096];
    while (current.scoreFile >= 0) {
        const ssize_t count = read(current.scoreFile, block, sizeof block);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            current.readFailed = true;
        }
        if (count <= 0) {
            return;
        }
        current.records.append(block, static_cast<std::size_t>(count));
    }
}

} // namespace

extern "C" {

int cooperation_start(unsigned int seed)
{
    WebRun& current = run();
    endRun(current);
    current.consoleLines.clear();
    current.records.clear();
    current.readFailed = false;
    // Before the first draw, so that the whole run follows from the seed.
    seedRandOutputs(seed);
    current.world.emplace();
    if (current.world->scoreFileFailed) {
        return current.world->scoreFileBuffer.error() != 0 ? current.world->scoreFileBuffer.error() : EIO;
    }
    current.scoreFile = open(scoreFileName, O_RDONLY | O_CLOEXEC);
    return current.scoreFile >= 0 ? 0 : errno;
}

int cooperation_advance(int count)
{
    WebRun& current = run();
    current.console.str({});
    current.records.clear();
    int ran = 0;
    if (!current.world) {
        current.consoleLines.clear();
        return 0;
    }
    World& world = *current.world;
    // The console lines go to the page, not to the browser's log; and only while the run goes,
    // so that nothing else ever writes to a buffer of this run.
    std::streambuf* const console = std::cout.rdbuf(&current.console);
    while (ran < count && world.generation <= lastGeneration) {
        std::cout << "Num of Gen: " << world.generation;
        world.Tick();
        world.Evolve();
        ++ran;
    }
    std::cout.rdbuf(console);
    if (world.generation > lastGeneration) {
        // As main closes it: a close that fails counts as a lost record.
        world.CloseScoreFile();
    }
    current.consoleLines = current.console.str();
    readNewRecords(current);
    return ran;
}

const char* cooperation_console_lines()
{
    return run().consoleLines.c_str();
}

const char* cooperation_records()
{
    return run().records.c_str();
}

int cooperation_failed()
{
    const WebRun& current = run();
    return current.readFailed || (current.world && current.world->scoreFileFailed) ? 1 : 0;
}

int cooperation_population()
{
    return static_cast<int>(nrOrganisms);
}

int cooperation_width()
{
    return static_cast<int>(width);
}

int cooperation_height()
{
    return static_cast<int>(height);
}

int cooperation_generations()
{
    return lastGeneration + 1;
}

int cooperation_renewed()
{
    return static_cast<int>(nrRenewed);
}

float cooperation_threshold()
{
    return cooperationThreshold;
}

float cooperation_defector_bonus()
{
    return defectorBonus;
}
}
