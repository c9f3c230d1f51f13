// SPDX-License-Identifier: MIT
#pragma once

#include "posixio.h"

#include <QByteArray>
#include <QByteArrayView>

namespace rq54 {

// Overwrites an existing regular file in place, for a folder that takes no new file. Room for the
// whole text is reserved before the old text is touched, so the whole text must be known first:
// pieces are held until commit, in memory while they are few, then in an unnamed file in the
// temporary folder ($TMPDIR, or the system's where that is unusable; not the destination's folder,
// which takes no new file), so that a long stream does not have to fit in memory.
class InPlaceWrite
{
public:
    InPlaceWrite(posix::FileDescriptor fd, qint64 oldSize) noexcept;
    InPlaceWrite(const InPlaceWrite &) = delete;
    InPlaceWrite &operator=(const InPlaceWrite &) = delete;

    // Throws CopyError, a stream write error that names the temporary folder (where the pieces
    // cannot be held); the file is untouched.
    void hold(QByteArrayView piece);
    // Writes what was held and then lastPiece, which stays valid until this returns (when nothing
    // was held it is written from where it is, not copied), with the ending signals held back in
    // the calling thread. Throws CopyError streamWrite; the old text is then whole.
    void commit(QByteArrayView lastPiece);

private:
    void spill(QByteArrayView piece);
    bool copyOut(qint64 from, qint64 length, off_t at, QByteArrayView text);

    posix::FileDescriptor m_fd;
    qint64 m_oldSize;
    QByteArray m_held;
    posix::FileDescriptor m_spill; // once the held pieces outgrow memory
    QByteArray m_spillFolder;
    qint64 m_spilled = 0;
};

} // namespace rq54
