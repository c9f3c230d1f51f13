/*
 * Wraps the system's descriptor calls so that callers need not handle interruptions or
 * non-blocking descriptors: reads and writes repeat on EINTR and sleep in poll() when the
 * descriptor is not ready. Paths are split into an open folder plus a last name, so later calls
 * can work relative to that folder. Failed reads and writes are told by the return value, with the
 * reason left in errno.
 */
#include "posixio.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace rq54::posix {

namespace {

// No single read or write is asked for more than this; the kernel does less in one call anyway.
constexpr qsizetype kMaxTransfer = qsizetype(1) << 30;

// For a descriptor someone else left non-blocking (a standard stream can be).
void waitUntilReady(int fd, short events) noexcept
{
    pollfd p{fd, events, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

bool wouldBlock() noexcept
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

} // namespace

void FileDescriptor::reset() noexcept
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool FileDescriptor::close() noexcept
{
    // Not retried on EINTR: on Linux the descriptor is gone whatever close() says.
    return ::close(release()) == 0;
}

// O_PATH gives a handle that serves as a base for further lookups and needs no read permission on
// the folder. A path too long for one call is walked part by part, each opened relative to the one
// before.
FileDescriptor openFolder(int at, const QByteArray &path) noexcept
{
    constexpr int kFolder = O_PATH | O_DIRECTORY | O_CLOEXEC;
    FileDescriptor direct(::openat(at, path.constData(), kFolder));
    if (direct.isOpen() || errno != ENAMETOOLONG)
        return direct;
    FileDescriptor here(::openat(at, path.startsWith('/') ? "/" : ".", kFolder));
    qsizetype begin = 0;
    while (here.isOpen() && begin < path.size()) {
        qsizetype end = path.indexOf('/', begin);
        if (end < 0)
            end = path.size();
        // Repeated slashes give empty parts, which are skipped: "a//b" opens "a", then "b".
        if (end > begin) {
            const QByteArray part = path.sliced(begin, end - begin);
            here = FileDescriptor(::openat(here.get(), part.constData(), kFolder));
        }
        begin = end + 1;
    }
    return here;
}

bool placeOf(int at, const QByteArray &path, Place &place)
{
    if (path.isEmpty()) {
        errno = ENOENT;
        return false;
    }
    // "a/b/c" gives folder "a/b" and name "c"; "/c" gives "/" and "c"; a bare "c" gives "." and
    // "c". A trailing slash leaves no name and fails with EISDIR.
    const qsizetype slash = path.lastIndexOf('/');
    place.name = path.mid(slash + 1);
    if (place.name.isEmpty()) {
        errno = EISDIR;
        return false;
    }
    const QByteArray folder = slash < 0 ? QByteArrayLiteral(".") : slash == 0 ? QByteArrayLiteral("/") : path.left(slash);
    place.folder = posix::openFolder(at, folder);
    return place.folder.isOpen();
}

void clearNonBlocking(int fd) noexcept
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK))
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// May return fewer bytes than asked for; 0 means the end, -1 a failure.
qsizetype readSome(int fd, char *buffer, qsizetype n) noexcept
{
    for (;;) {
        const ssize_t got = ::read(fd, buffer, size_t(std::min(n, kMaxTransfer)));
        if (got >= 0)
            return qsizetype(got);
        if (errno == EINTR)
            continue;
        if (!wouldBlock())
            return -1;
        waitUntilReady(fd, POLLIN);
    }
}

bool writeAll(int fd, QByteArrayView bytes) noexcept
{
    const char *p = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t put = ::write(fd, p, size_t(std::min(left, kMaxTransfer)));
        if (put > 0) {
            p += put;
            left -= put;
        } else if (put == 0) {
            // A write of nothing sets no errno, so one is supplied; going round again could loop
            // forever.
            errno = ENOSPC;
            return false;
        } else if (wouldBlock()) {
            waitUntilReady(fd, POLLOUT);
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// pwrite leaves the descriptor's own file position alone, so each round works out its offset from
// at and done.
bool writeAllAt(int fd, QByteArrayView bytes, off_t at) noexcept
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t put =
            ::pwrite(fd, bytes.data() + done, size_t(std::min(bytes.size() - done, kMaxTransfer)), at + off_t(done));
        if (put > 0) {
            done += put;
        } else if (put == 0) {
            errno = ENOSPC;
            return false;
        } else if (wouldBlock()) {
            waitUntilReady(fd, POLLOUT);
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool syncData(int fd) noexcept
{
    while (::fdatasync(fd) != 0) {
        if (errno == EINTR)
            continue;
        // These errors mean the target cannot be synced, which counts as success; others, such as
        // EIO, are failures.
        return errno == EINVAL || errno == ENOTSUP || errno == EROFS;
    }
    return true;
}

} // namespace rq54::posix
