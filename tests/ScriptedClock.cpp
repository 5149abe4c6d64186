// Preloaded into the program under test in place of libc's clock_gettime, so that a test
// decides what the clocks read. SCRIPTED_MONOTONIC_CLOCK and SCRIPTED_REALTIME_CLOCK each
// hold comma-separated readings in nanoseconds, given out in turn, the last one repeated
// once they run out; an unscripted clock reads as usual.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace {

constexpr std::int64_t nanosecondsPerSecond = 1000000000;

struct Script {
    const char* variable;
    int readingsTaken;
};

Script* scriptFor(clockid_t clock)
{
    static Script monotonic{"SCRIPTED_MONOTONIC_CLOCK", 0};
    static Script realtime{"SCRIPTED_REALTIME_CLOCK", 0};
    switch (clock) {
    case CLOCK_MONOTONIC:
        return &monotonic;
    case CLOCK_REALTIME:
        return &realtime;
    default:
        return nullptr;
    }
}

bool nextReading(Script& script, std::int64_t& nanoseconds)
{
    const char* text = std::getenv(script.variable);
    if (text == nullptr || *text == '\0') {
        return false;
    }
    for (int index = 0;; ++index) {
        char* end = nullptr;
        nanoseconds = std::strtoll(text, &end, 10);
        if (index == script.readingsTaken || *end != ',') {
            break;
        }
        text = end + 1;
    }
    ++script.readingsTaken;
    return true;
}

} // namespace

// libc names the parameters with reserved identifiers, which cannot be repeated here.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int clock_gettime(clockid_t clock, struct timespec* time) noexcept
{
    Script* script = scriptFor(clock);
    std::int64_t nanoseconds = 0;
    if (script != nullptr && nextReading(*script, nanoseconds)) {
        // Whole seconds rounded down, so that the nanoseconds stay in [0, 1e9) below zero too.
        std::int64_t seconds = nanoseconds / nanosecondsPerSecond;
        std::int64_t rest = nanoseconds % nanosecondsPerSecond;
        if (rest < 0) {
            --seconds;
            rest += nanosecondsPerSecond;
        }
        time->tv_sec = static_cast<time_t>(seconds);
        time->tv_nsec = static_cast<long>(rest);
        return 0;
    }
    using ClockGettime = int (*)(clockid_t, struct timespec*);
    static const auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
    return real(clock, time);
}
