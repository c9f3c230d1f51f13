// Preloaded into the window (LD_PRELOAD) to put an ending signal in the middle of a save, on a file
// system without unnamed temporary files, where the new file has a name beside the destination
// while it is written. Switched on by the window's environment:
//   RQ54_TEST_NAMED_TEMPORARY   opening with O_TMPFILE fails, as on FAT or NFS;
//   RQ54_TEST_SIGNAL_IN_SYNC=N  syncing a file first sends signal N to the whole process (not to the
//                               syncing thread: the kernel hands it to any thread that takes it),
//                               then takes a moment, as a slow disk does.

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>

#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {

template <typename F> F next(const char *name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool refusedUnnamed(int flags)
{
    if ((flags & O_TMPFILE) == O_TMPFILE && std::getenv("RQ54_TEST_NAMED_TEMPORARY")) {
        errno = EOPNOTSUPP;
        return true;
    }
    return false;
}

mode_t modeArgument(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(args, int)) : 0;
}

void signalInSync()
{
    if (const char *number = std::getenv("RQ54_TEST_SIGNAL_IN_SYNC")) {
        ::kill(::getpid(), std::atoi(number));
        const timespec moment{0, 200 * 1000 * 1000};
        ::nanosleep(&moment, nullptr);
    }
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    static const auto real = next<int (*)(const char *, int, ...)>("open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return refusedUnnamed(flags) ? -1 : real(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    static const auto real = next<int (*)(const char *, int, ...)>("open64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return refusedUnnamed(flags) ? -1 : real(path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...)
{
    static const auto real = next<int (*)(int, const char *, int, ...)>("openat");
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return refusedUnnamed(flags) ? -1 : real(dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...)
{
    static const auto real = next<int (*)(int, const char *, int, ...)>("openat64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return refusedUnnamed(flags) ? -1 : real(dir, path, flags, mode);
}

int fdatasync(int fd)
{
    static const auto real = next<int (*)(int)>("fdatasync");
    signalInSync();
    return real(fd);
}

int fsync(int fd)
{
    static const auto real = next<int (*)(int)>("fsync");
    signalInSync();
    return real(fd);
}

} // extern "C"
