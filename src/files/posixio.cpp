// SPDX-License-Identifier: MIT
#include "posixio.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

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
        if (end > begin) {
            // On the stack: no name is longer than NAME_MAX, and a longer one is the system's
            // refusal, as openat() would give it.
            char part[NAME_MAX + 1];
            if (end - begin > NAME_MAX) {
                errno = ENAMETOOLONG;
                return FileDescriptor();
            }
            std::memcpy(part, path.constData() + begin, std::size_t(end - begin));
            part[end - begin] = '\0';
            here = FileDescriptor(::openat(here.get(), part, kFolder));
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

namespace {

// Hands bytes to put (a write at the descriptor's position or at an offset) until all are taken,
// with the answers every write shares: a call cut short or refused for now is made again, and a
// write that made no progress without an error is the disk being full.
template <typename Put> bool putAll(int fd, QByteArrayView bytes, Put put) noexcept
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = put(bytes.data() + done, size_t(std::min(bytes.size() - done, kMaxTransfer)), done);
        if (n > 0) {
            done += n;
        } else if (n == 0) {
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

} // namespace

bool writeAll(int fd, QByteArrayView bytes) noexcept
{
    return putAll(fd, bytes, [fd](const char *p, size_t n, qsizetype) { return ::write(fd, p, n); });
}

bool writeAllAt(int fd, QByteArrayView bytes, off_t at) noexcept
{
    return putAll(fd, bytes,
                  [fd, at](const char *p, size_t n, qsizetype done) { return ::pwrite(fd, p, n, at + off_t(done)); });
}

bool syncData(int fd) noexcept
{
    while (::fdatasync(fd) != 0) {
        if (errno == EINTR)
            continue;
        return errno == EINVAL || errno == ENOTSUP || errno == EROFS;
    }
    return true;
}

} // namespace rq54::posix
