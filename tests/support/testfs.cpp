// SPDX-License-Identifier: MIT
// Loaded into rq54-copy by the tests (LD_PRELOAD) to stand for file systems and moments that are
// hard to arrange for real. Each is switched on by a variable of the command's environment:
//   RQ54_TEST_ROOM=N           no room is reserved (fallocate unsupported) and the disk is full at
//                              N bytes: a write that would take a file's end past N is cut short
//                              there, one that starts there fails with ENOSPC, as the kernel does;
//   RQ54_TEST_NAMED_TEMPORARY  no unnamed temporary files (as on FAT or NFS), so a new file has a
//                              name from the start;
//   RQ54_TEST_TERM_IN_SYNC     the command is asked to end (SIGTERM) while it syncs a file;
//   RQ54_TEST_SIGNAL_IN_SYNC=N  syncing a file first sends signal N to the whole process (not to the
//                              syncing thread: the kernel hands it to any thread that takes it),
//                              then takes a moment, as a slow disk does;
//   RQ54_TEST_TERM_IN_WRITE    ... right after its first positioned write (pwrite) went through,
//                              as when it is ended while it overwrites a file in place;
//   RQ54_TEST_NO_HOLES         a file system that reports no holes (as one without SEEK_HOLE of
//                              its own: all data up to the end);
//   RQ54_TEST_PAUSE_IN_WRITE=MS  a pause of MS milliseconds after each positioned write, so that
//                              commands writing one file at once take turns step by step.

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

template <typename F> F next(const char *name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

ssize_t limitedWrite(int fd, const void *buf, size_t count, off_t offset)
{
    static const auto real = next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite64");
    if (const char *room = std::getenv("RQ54_TEST_ROOM")) {
        const off_t end = off_t(std::strtoll(room, nullptr, 10));
        if (offset >= end) {
            errno = ENOSPC;
            return -1;
        }
        if (off_t(count) > end - offset)
            count = size_t(end - offset);
    }
    const ssize_t put = real(fd, buf, count, offset);
    if (const char *pause = std::getenv("RQ54_TEST_PAUSE_IN_WRITE"))
        ::usleep(useconds_t(std::strtol(pause, nullptr, 10)) * 1000);
    static bool ended = false;
    if (put > 0 && !ended && std::getenv("RQ54_TEST_TERM_IN_WRITE")) {
        ended = true;
        std::raise(SIGTERM);
    }
    return put;
}

int reserve(int fd, int mode, off_t offset, off_t len)
{
    static const auto real = next<int (*)(int, int, off_t, off_t)>("fallocate64");
    if (std::getenv("RQ54_TEST_ROOM")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real(fd, mode, offset, len);
}

bool refusedUnnamed(int flags)
{
    if ((flags & O_TMPFILE) == O_TMPFILE && std::getenv("RQ54_TEST_NAMED_TEMPORARY")) {
        errno = EOPNOTSUPP;
        return true;
    }
    return false;
}

void endInSync()
{
    if (std::getenv("RQ54_TEST_TERM_IN_SYNC"))
        std::raise(SIGTERM);
    if (const char *number = std::getenv("RQ54_TEST_SIGNAL_IN_SYNC")) {
        ::kill(::getpid(), std::atoi(number));
        const timespec moment{0, 200 * 1000 * 1000};
        ::nanosleep(&moment, nullptr);
    }
}

mode_t modeArgument(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(args, int)) : 0;
}

off_t seekWithoutHoles(int fd, off_t offset, int whence, bool &handled)
{
    handled = std::getenv("RQ54_TEST_NO_HOLES") && (whence == SEEK_HOLE || whence == SEEK_DATA);
    if (!handled)
        return 0;
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return -1;
    if (offset >= st.st_size) {
        errno = ENXIO;
        return -1;
    }
    return whence == SEEK_HOLE ? st.st_size : offset;
}

} // namespace

extern "C" {

off_t lseek(int fd, off_t offset, int whence)
{
    static const auto real = next<off_t (*)(int, off_t, int)>("lseek");
    bool handled = false;
    const off_t at = seekWithoutHoles(fd, offset, whence, handled);
    return handled ? at : real(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence)
{
    static const auto real = next<off64_t (*)(int, off64_t, int)>("lseek64");
    bool handled = false;
    const off_t at = seekWithoutHoles(fd, off_t(offset), whence, handled);
    return handled ? off64_t(at) : real(fd, offset, whence);
}

int fallocate(int fd, int mode, off_t offset, off_t len)
{
    return reserve(fd, mode, offset, len);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t len)
{
    return reserve(fd, mode, offset, len);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    return limitedWrite(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset)
{
    return limitedWrite(fd, buf, count, offset);
}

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
    endInSync();
    return real(fd);
}

int fsync(int fd)
{
    static const auto real = next<int (*)(int)>("fsync");
    endInSync();
    return real(fd);
}

} // extern "C"
