// Preloaded into the program under test in place of libc's write, close and ftruncate, so
// that a test makes Score.csv fail as file systems do. SCORE_FILE_FAULTS holds comma-separated
// faults, for the descriptor of Score.csv alone (the first one written to whose path ends in
// "/Score.csv"; it stays that file when renamed):
//   write<N>=stop     before its Nth write (counted from 0) the program stops itself with
//                     SIGSTOP, so that the test can act on the file and let it go on
//   write<N>=short    that write writes only the first half of what it is given
//   write<N>=<errno>  that write fails with the error named, writing nothing
//   close=<errno>     closing it releases it, then fails with the error, as NFS reports a late
//                     write error
//   ftruncate=<errno> cutting it fails with the error, leaving it as it is
// Errors are named EIO, ENOSPC or EINTR. The variable is taken out of the environment when the
// library loads, so that the processes the program starts are left alone.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* const variable = "SCORE_FILE_FAULTS";
constexpr int maxWriteFaults = 16;

enum class WriteFault { Stop, Short, Error };

struct Faults {
    struct Write {
        long call;
        WriteFault fault;
        int error;
    };
    Write writes[maxWriteFaults];
    int nrWrites = 0;
    int closeError = 0;
    int ftruncateError = 0;
    bool any = false;
};

[[noreturn]] void refuse(const std::string& what)
{
    std::fprintf(stderr, "ScoreFileFaults: %s in %s\n", what.c_str(), variable);
    std::abort();
}

int errorNamed(const std::string& name)
{
    if (name == "EIO") {
        return EIO;
    }
    if (name == "ENOSPC") {
        return ENOSPC;
    }
    if (name == "EINTR") {
        return EINTR;
    }
    refuse("unknown error \"" + name + "\"");
}

Faults readFaults()
{
    Faults faults;
    const char* const text = std::getenv(variable);
    if (text == nullptr || *text == '\0') {
        return faults;
    }
    faults.any = true;
    std::string rest = text;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string item = rest.substr(0, comma);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        const size_t equals = item.find('=');
        if (equals == std::string::npos) {
            refuse("no '=' in \"" + item + "\"");
        }
        const std::string call = item.substr(0, equals);
        const std::string fault = item.substr(equals + 1);
        if (call == "close") {
            faults.closeError = errorNamed(fault);
        } else if (call == "ftruncate") {
            faults.ftruncateError = errorNamed(fault);
        } else if (call.rfind("write", 0) == 0 && call.size() > 5
                   && call.find_first_not_of("0123456789", 5) == std::string::npos) {
            if (faults.nrWrites == maxWriteFaults) {
                refuse("too many write faults");
            }
            Faults::Write& write = faults.writes[faults.nrWrites++];
            write.call = std::strtol(call.c_str() + 5, nullptr, 10);
            write.fault = fault == "stop" ? WriteFault::Stop
                : fault == "short"        ? WriteFault::Short
                                          : WriteFault::Error;
            write.error = write.fault == WriteFault::Error ? errorNamed(fault) : 0;
        } else {
            refuse("unknown call \"" + call + "\"");
        }
    }
    return faults;
}

Faults& faults()
{
    static Faults faults = readFaults();
    return faults;
}

// Read at load, before the program can start anything, and then removed.
const struct Loader {
    Loader()
    {
        static_cast<void>(faults());
        unsetenv(variable);
    }
} loader;

// -1 until the file is found, -2 once it is closed.
int scoreDescriptor = -1;
long writesSeen = 0;

bool isScoreFile(int descriptor)
{
    if (!faults().any || scoreDescriptor == -2) {
        return false;
    }
    if (scoreDescriptor >= 0) {
        return descriptor == scoreDescriptor;
    }
    const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
    char target[4096];
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    const std::string path(target, length > 0 ? static_cast<size_t>(length) : 0);
    const std::string suffix = "/Score.csv";
    if (path.size() < suffix.size()
        || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    scoreDescriptor = descriptor;
    return true;
}

template <typename Function> Function real(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

// libc names the parameters with reserved identifiers, which cannot be repeated here.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t write(int descriptor, const void* data, size_t count)
{
    using Write = ssize_t (*)(int, const void*, size_t);
    static const auto realWrite = real<Write>("write");
    if (!isScoreFile(descriptor)) {
        return realWrite(descriptor, data, count);
    }
    const long call = writesSeen++;
    const Faults& all = faults();
    for (int i = 0; i < all.nrWrites; ++i) {
        const Faults::Write& fault = all.writes[i];
        if (fault.call != call) {
            continue;
        }
        switch (fault.fault) {
        case WriteFault::Stop:
            raise(SIGSTOP);
            break;
        case WriteFault::Short:
            count /= 2;
            break;
        case WriteFault::Error:
            errno = fault.error;
            return -1;
        }
    }
    return realWrite(descriptor, data, count);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int close(int descriptor)
{
    using Close = int (*)(int);
    static const auto realClose = real<Close>("close");
    if (!isScoreFile(descriptor)) {
        return realClose(descriptor);
    }
    scoreDescriptor = -2;
    const int result = realClose(descriptor);
    if (result == 0 && faults().closeError != 0) {
        errno = faults().closeError;
        return -1;
    }
    return result;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int ftruncate(int descriptor, off_t length) noexcept
{
    using Ftruncate = int (*)(int, off_t);
    static const auto realFtruncate = real<Ftruncate>("ftruncate");
    if (isScoreFile(descriptor) && faults().ftruncateError != 0) {
        errno = faults().ftruncateError;
        return -1;
    }
    return realFtruncate(descriptor, length);
}
