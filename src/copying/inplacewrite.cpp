#include "inplacewrite.h"

#include "copyerror.h"
#include "endingsignals.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rq54 {

namespace {

// Held pieces stay in memory up to this much; a larger text goes to a temporary file.
constexpr qsizetype kHeldInMemory = qsizetype(8) << 20;
constexpr qsizetype kCopyPiece = qsizetype(1) << 20;

// An unnamed file in the system's temporary folder; where the file system has no unnamed files, a
// named one that is removed at once.
posix::FileDescriptor temporaryFile() noexcept
{
    const QByteArray folder = QFile::encodeName(QDir::tempPath());
    posix::FileDescriptor fd(::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.isOpen())
        return fd;
    QByteArray name = folder + "/rq54-held-XXXXXX";
    fd = posix::FileDescriptor(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.isOpen())
        ::unlink(name.constData());
    return fd;
}

} // namespace

InPlaceWrite::InPlaceWrite(posix::FileDescriptor fd, qint64 oldSize) noexcept : m_fd(std::move(fd)), m_oldSize(oldSize)
{
}

bool InPlaceWrite::spill(QByteArrayView piece) noexcept
{
    if (!m_spill.isOpen()) {
        m_spill = temporaryFile();
        if (!m_spill.isOpen())
            return false;
        if (!posix::writeAll(m_spill.get(), m_held))
            return false;
        m_spilled = m_held.size();
        m_held = QByteArray();
    }
    if (!posix::writeAll(m_spill.get(), piece))
        return false;
    m_spilled += piece.size();
    return true;
}

void InPlaceWrite::hold(QByteArrayView piece)
{
    if (piece.isEmpty())
        return;
    if (!m_spill.isOpen() && m_held.size() + piece.size() <= kHeldInMemory) {
        m_held.append(piece);
        return;
    }
    if (!spill(piece))
        throw CopyError::streamWrite(errno);
}

// length bytes of the text from offset from, written to the destination at offset at. The text is
// the view given, or, once spilled, the temporary file.
bool InPlaceWrite::copyOut(qint64 from, qint64 length, off_t at, QByteArrayView text) noexcept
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
    if (size > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(size)) != 0 &&
        (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
        throw CopyError::streamWrite(errno);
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
