// Preloaded into a sweep in place of libc's fcntl and flock, so that a test gives it the locks of
// the file systems clusters share. LOCK_FAULTS names one behaviour:
//   ENOLCK, ENOSYS  every lock and every ask after one fails with that error, as on a file system
//                   that takes no locks (Lustre mounted without flock)
//   local-flock     flock on a folder succeeds and holds nothing, as a folder's flock on NFS holds
//                   only on the machine that took it: this process is another machine
// Unlike the score file's faults, the variable stays in the environment: the processes the sweep
// starts (its examiners, its chart workers) are on the same machine.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

using Fcntl = int (*)(int, int, ...);
using Flock = int (*)(int, int);

bool isLockCommand(int command)
{
    switch (command) {
    case F_SETLK:
    case F_SETLKW:
    case F_GETLK:
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
    case F_OFD_GETLK:
        return true;
    default:
        return false;
    }
}

// The error every lock fails with, or 0 where locks are left alone.
int lockError()
{
    const char* const fault = std::getenv("LOCK_FAULTS");
    if (fault == nullptr) {
        return 0;
    }
    if (std::strcmp(fault, "ENOLCK") == 0) {
        return ENOLCK;
    }
    if (std::strcmp(fault, "ENOSYS") == 0) {
        return ENOSYS;
    }
    return 0;
}

bool localFlock()
{
    const char* const fault = std::getenv("LOCK_FAULTS");
    return fault != nullptr && std::strcmp(fault, "local-flock") == 0;
}

int forward(const char* name, int descriptor, int command, void* argument)
{
    const auto next = reinterpret_cast<Fcntl>(dlsym(RTLD_NEXT, name));
    return next(descriptor, command, argument);
}

int faultyFcntl(const char* name, int descriptor, int command, void* argument)
{
    const int error = lockError();
    if (error != 0 && isLockCommand(command)) {
        errno = error;
        return -1;
    }
    return forward(name, descriptor, command, argument);
}

} // namespace

extern "C" {

// Every command's argument is one word (an int, a long or a pointer), passed on as it came.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
int fcntl(int descriptor, int command, ...)
{
    va_list arguments;
    va_start(arguments, command);
    void* const argument = va_arg(arguments, void*);
    va_end(arguments);
    return faultyFcntl("fcntl", descriptor, command, argument);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
int fcntl64(int descriptor, int command, ...)
{
    va_list arguments;
    va_start(arguments, command);
    void* const argument = va_arg(arguments, void*);
    va_end(arguments);
    return faultyFcntl("fcntl64", descriptor, command, argument);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
int flock(int descriptor, int operation)
{
    const int error = lockError();
    if (error != 0) {
        errno = error;
        return -1;
    }
    struct stat status {};
    if (localFlock() && fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
        return 0;
    }
    const auto next = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
    return next(descriptor, operation);
}
}
