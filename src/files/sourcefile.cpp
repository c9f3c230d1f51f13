// SPDX-License-Identifier: MIT
#include "sourcefile.h"

#include "copyerror.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rq54 {

namespace {

bool accepted(mode_t mode, SourceFile::Kinds kinds) noexcept
{
    return S_ISREG(mode) || (kinds == SourceFile::FilesAndStreams && (S_ISFIFO(mode) || S_ISCHR(mode)));
}

} // namespace

SourceFile::SourceFile(const FilePath &path, Kinds kinds)
{
    struct stat st;
    if (path.isStandardStream()) {
        m_fd = STDIN_FILENO;
        if (::fstat(m_fd, &st) != 0)
            throw CopyError::unableToOpen(path, errno);
        if (S_ISDIR(st.st_mode))
            throw CopyError::unableToOpen(path, EISDIR);
        if (S_ISREG(st.st_mode)) {
            const off_t at = ::lseek(m_fd, 0, SEEK_CUR);
            if (at >= 0) {
                m_sizeHint = std::max<qint64>(0, qint64(st.st_size) - at);
                m_start = qint64(at);
            }
        }
        return;
    }
    // From the folder's descriptor, so that a path longer than the system takes in one call is
    // still read ("folder/" names a folder: EISDIR).
    posix::Place place;
    if (!posix::placeOf(AT_FDCWD, path.native(), place))
        throw CopyError::unableToOpen(path, errno);
    const int folder = place.folder.get();
    const char *const name = place.name.constData();
    // The check before opening keeps a refused device from even being opened; the one after it
    // catches a file swapped meanwhile, and the non-blocking open keeps that swap from waiting. A
    // FIFO that is wanted is opened as cat opens it, waiting for a writer: opened without waiting,
    // it would read as empty until one came.
    if (::fstatat(folder, name, &st, 0) != 0)
        throw CopyError::unableToOpen(path, errno);
    if (!accepted(st.st_mode, kinds))
        throw CopyError::unableToOpen(path, S_ISDIR(st.st_mode) ? EISDIR : 0);
    const int wait = S_ISFIFO(st.st_mode) ? 0 : O_NONBLOCK;
    m_owned = posix::FileDescriptor(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | wait));
    if (!m_owned.isOpen() || ::fstat(m_owned.get(), &st) != 0)
        throw CopyError::unableToOpen(path, errno);
    if (!accepted(st.st_mode, kinds) || (wait != 0 && S_ISFIFO(st.st_mode)))
        throw CopyError::unableToOpen(path);
    m_fd = m_owned.get();
    posix::clearNonBlocking(m_fd);
    if (!S_ISREG(st.st_mode))
        return;
    ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    m_sizeHint = qint64(st.st_size);
}

qsizetype SourceFile::read(char *buffer, qsizetype capacity)
{
    const qsizetype got = posix::readSome(m_fd, buffer, capacity);
    if (got < 0)
        throw CopyError::streamRead(errno);
    return got;
}

qsizetype SourceFile::readAt(char *buffer, qsizetype capacity, qint64 at) const
{
    Q_ASSERT(m_sizeHint >= 0);
    for (;;) {
        const ssize_t got = ::pread(m_fd, buffer, std::size_t(std::min<qsizetype>(capacity, qsizetype(1) << 30)), off_t(m_start + at));
        if (got >= 0)
            return qsizetype(got);
        if (errno != EINTR)
            throw CopyError::streamRead(errno);
    }
}

void readRest(const ReadFunction &read, qint64 expected, QByteArray &buf)
{
    // The buffer is sized for what the source says it holds plus the CR LF a store adds, so a file
    // that is as large as it said is read with one allocation, no copy and no zeroing; one that
    // grows meanwhile, or says nothing (a pipe), is still read whole.
    qsizetype size = buf.size();
    buf.reserve(size + qsizetype(std::max<qint64>(expected, 0)) + 2);
    for (;;) {
        const qsizetype room = buf.capacity() - 2 - size;
        if (room > 0) {
            buf.resize(size + room);
            qsizetype got = 0;
            try {
                got = read(buf.data() + size, room);
            } catch (...) {
                buf.resize(size);
                throw;
            }
            size += got;
            buf.resize(size);
            if (got == 0)
                break;
            continue;
        }
        // Full: for a regular file nearly always its end, which a small read tells before growing.
        char probe[1 << 16];
        const qsizetype got = read(probe, qsizetype(sizeof probe));
        if (got == 0)
            break;
        buf.reserve(std::max(buf.capacity() * 2, size + got + qsizetype(sizeof probe) + 2));
        buf.append(probe, got);
        size += got;
    }
}

QByteArray readSource(const FilePath &path)
{
    SourceFile source(path, SourceFile::RegularFilesOnly);
    QByteArray buf;
    readRest([&](char *to, qsizetype capacity) { return source.read(to, capacity); }, source.sizeHint(), buf);
    return buf;
}

} // namespace rq54
