// SPDX-License-Identifier: MIT
#include "stages.h"

#include "posixio.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace rq54 {

namespace {

// The destination's stat where it is a regular file.
bool regularDestination(const FilePath &destination, struct stat &old) noexcept
{
    return !destination.isStandardStream() && ::stat(destination.native().constData(), &old) == 0 && S_ISREG(old.st_mode);
}

void dropCached(const FilePath &destination) noexcept
{
    const posix::FileDescriptor fd(::open(destination.native().constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.isOpen())
        ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
}

} // namespace

// The old text stays whole on disk until the new one takes its place, but its pages in memory
// need not wait: dropped before the new text is written, they are at hand for its pages, where
// fresh memory would have to be found anew (on a machine that hands freed memory back to its host,
// 100 MB over an old copy after a pause of a few seconds: 0.32 s, and 0.24 s with the old pages
// dropped first, as fast as dd conv=fsync, which empties the old file first). Not where the
// destination is the source, still to be read; nothing here is a failure, it only saves time.
void dropCachedOldText(const FilePath &source, const FilePath &destination) noexcept
{
    struct stat old;
    if (!regularDestination(destination, old))
        return;
    struct stat in;
    const int got = source.isStandardStream() ? ::fstat(STDIN_FILENO, &in) : ::stat(source.native().constData(), &in);
    if (got != 0 || (in.st_dev == old.st_dev && in.st_ino == old.st_ino))
        return;
    dropCached(destination);
}

void dropCachedOldText(const FilePath &destination) noexcept
{
    struct stat old;
    if (regularDestination(destination, old))
        dropCached(destination);
}

} // namespace rq54
