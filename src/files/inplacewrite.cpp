// SPDX-License-Identifier: MIT
#include "inplacewrite.h"

#include "copyerror.h"
#include "endingsignals.h"

#include <QByteArrayList>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rq54 {

namespace {

// Held pieces stay in memory up to this much; a larger text goes to a temporary file.
constexpr qsizetype kHeldInMemory = qsizetype(8) << 20;
constexpr qsizetype kCopyPiece = qsizetype(1) << 20;

// Where held text may go: $TMPDIR where it is set, then the system's own folder, as the tools that
// make their files with mkstemp choose; a TMPDIR that names no folder we can write in (missing, a
// file, not ours) is passed over rather than trusted, and an unset or empty one means the system's.
QByteArrayList temporaryFolders()
{
    QByteArrayList folders;
    const QByteArray given = qgetenv("TMPDIR");
    if (!given.isEmpty())
        folders.append(given);
    if (given != P_tmpdir)
        folders.append(QByteArray(P_tmpdir));
    return folders;
}

// An unnamed file in the folder; where the file system has no unnamed files, a named one that is
// removed at once.
posix::FileDescriptor temporaryFileIn(const QByteArray &folder)
{
    posix::FileDescriptor fd(::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.isOpen())
        return fd;
    QByteArray name = folder + "/rq54-held-XXXXXX";
    fd = posix::FileDescriptor(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.isOpen())
        ::unlink(name.constData());
    return fd;
}

// The folders in the message: a write that fails there would otherwise read as a failure of the
// destination, whose disk may have room to spare.
CopyError temporaryFolderFailure(const QByteArrayList &folders, int systemError)
{
    QByteArray message(folders.size() > 1 ? "Stream write error in the temporary folders \"" : "Stream write error in the temporary folder \"");
    message += folders.join("\" and \"");
    message += '"';
    return CopyError(std::move(message), systemError);
}

// Whether the n bytes at p are all zero.
bool allZeros(const char *p, qsizetype n) noexcept
{
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, size_t(n - 1)) == 0);
}

// Writes zeros over [from, to), which reads as zeros already: no byte changes.
bool writeZeros(int fd, off_t from, off_t to)
{
    static const QByteArray zeros(kCopyPiece, '\0');
    for (off_t at = from; at < to;) {
        const qsizetype n = qsizetype(std::min<off_t>(to - at, kCopyPiece));
        if (!posix::writeAllAt(fd, QByteArrayView(zeros).first(n), at))
            return false;
        at += n;
    }
    return true;
}

// Where the file system reports no holes but the file has fewer blocks than its length needs, its
// blocks of zeros are found by reading it (through a descriptor of its own, as ours only writes).
bool fillHolesByReading(int fd, off_t limit)
{
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const posix::FileDescriptor reader(::open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st;
    if (!reader.isOpen() || ::fstat(reader.get(), &st) != 0)
        return true; // cannot tell: written as before
    const qsizetype block = std::max<qsizetype>(qsizetype(st.st_blksize), 512);
    QByteArray buffer(std::max(block, kCopyPiece - kCopyPiece % block), Qt::Uninitialized);
    for (off_t at = 0; at < limit;) {
        const ssize_t got = ::pread(reader.get(), buffer.data(), size_t(std::min<off_t>(buffer.size(), limit - at)), at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return true;
        for (qsizetype b = 0; b < got; b += block) {
            const qsizetype n = std::min<qsizetype>(block, got - b);
            if (allZeros(buffer.constData() + b, n) && !writeZeros(fd, at + b, at + b + n))
                return false;
        }
        at += got;
    }
    return true;
}

// Gives the holes in [0, limit) of a file their blocks, by writing the zeros they read as. Where no
// room can be reserved, overwriting a hole asks for a block as surely as writing past the end, and
// a full disk would then stop the write after the bytes before the hole were already new. False
// (errno set) when the disk has no room for them; nothing has changed then.
bool fillHoles(int fd, off_t limit)
{
    struct stat st;
    if (limit <= 0 || ::fstat(fd, &st) != 0)
        return true;
    bool anyHole = false;
    for (off_t at = 0; at < limit;) {
        const off_t hole = ::lseek(fd, at, SEEK_HOLE);
        if (hole < 0 || hole >= limit)
            break;
        off_t data = ::lseek(fd, hole, SEEK_DATA);
        if (data < 0)
            data = limit; // no data after the hole
        anyHole = true;
        if (!writeZeros(fd, hole, std::min(data, limit)))
            return false;
        at = std::min(data, limit);
    }
    // A file system that reports no holes (one data extent to the end) may have them all the same.
    if (!anyHole && qint64(st.st_blocks) * 512 < qint64(limit))
        return fillHolesByReading(fd, limit);
    return true;
}

} // namespace

InPlaceWrite::InPlaceWrite(posix::FileDescriptor fd, qint64 oldSize) noexcept : m_fd(std::move(fd)), m_oldSize(oldSize)
{
}

void InPlaceWrite::spill(QByteArrayView piece)
{
    if (!m_spill.isOpen()) {
        const QByteArrayList folders = temporaryFolders();
        for (const QByteArray &folder : folders) {
            m_spill = temporaryFileIn(folder);
            if (m_spill.isOpen()) {
                m_spillFolder = folder;
                break;
            }
        }
        if (!m_spill.isOpen())
            throw temporaryFolderFailure(folders, errno);
        if (!posix::writeAll(m_spill.get(), m_held))
            throw temporaryFolderFailure({m_spillFolder}, errno);
        m_spilled = m_held.size();
        m_held = QByteArray();
    }
    if (!posix::writeAll(m_spill.get(), piece))
        throw temporaryFolderFailure({m_spillFolder}, errno);
    m_spilled += piece.size();
}

void InPlaceWrite::hold(QByteArrayView piece)
{
    if (piece.isEmpty())
        return;
    if (!m_spill.isOpen() && m_held.size() + piece.size() <= kHeldInMemory) {
        m_held.append(piece);
        return;
    }
    spill(piece);
}

// length bytes of the text from offset from, written to the destination at offset at. The text is
// the view given, or, once spilled, the temporary file.
bool InPlaceWrite::copyOut(qint64 from, qint64 length, off_t at, QByteArrayView text)
{
    if (!m_spill.isOpen())
        return posix::writeAllAt(m_fd.get(), text.sliced(from, length), at);
    QByteArray buffer(std::min<qint64>(length, kCopyPiece), Qt::Uninitialized);
    for (qint64 done = 0; done < length;) {
        const qsizetype want = qsizetype(std::min<qint64>(length - done, buffer.size()));
        const ssize_t got = ::pread(m_spill.get(), buffer.data(), size_t(want), off_t(from + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EIO;
            return false;
        }
        if (!posix::writeAllAt(m_fd.get(), QByteArrayView(buffer.constData(), got), at + off_t(done)))
            return false;
        done += got;
    }
    return true;
}

void InPlaceWrite::commit(QByteArrayView lastPiece)
{
    QByteArrayView text = lastPiece;
    if (m_spill.isOpen() || !m_held.isEmpty()) {
        hold(lastPiece);
        text = m_held;
    }
    const qint64 size = m_spill.isOpen() ? m_spilled : text.size();
    const int fd = m_fd.get();
    // From the first byte changed to the sync, the file is neither old nor new: ending there would
    // leave it so. The signals wait until it is whole, or back as it was.
    const EndingSignalsHeldBack held;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && rlim_t(size) > limit.rlim_cur)
        throw CopyError::streamWrite(EFBIG);
    if (size > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(size)) != 0) {
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)
            throw CopyError::streamWrite(errno);
        if (!fillHoles(fd, off_t(std::min(size, m_oldSize))))
            throw CopyError::streamWrite(errno);
    }
    // Where the file system cannot reserve room (no fallocate there), the part past the old end
    // goes first: should the disk be full, cutting the file back to its old size leaves the old
    // text whole, and the blocks the old text had take the rest without asking for more.
    qint64 head = size;
    if (size > m_oldSize) {
        if (!copyOut(m_oldSize, size - m_oldSize, off_t(m_oldSize), text)) {
            const int error = errno;
            if (::ftruncate(fd, off_t(m_oldSize)) != 0) {
                // The old text is still whole; only the file's length is off.
            }
            throw CopyError::streamWrite(error);
        }
        head = m_oldSize;
    }
    if (!copyOut(0, head, 0, text) || ::ftruncate(fd, off_t(size)) != 0 || !posix::syncData(fd) || !m_fd.close())
        throw CopyError::streamWrite(errno);
}

} // namespace rq54
