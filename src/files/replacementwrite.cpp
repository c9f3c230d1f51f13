// SPDX-License-Identifier: MIT
#include "replacementwrite.h"

#include "copyerror.h"
#include "fileattributes.h"

#include <QFile>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace rq54 {

namespace {

// The umask, which a new file's mode obeys; read without changing it (umask() itself would, for
// every thread a moment).
mode_t currentUmask()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("Umask:"))
                return mode_t(line.mid(6).trimmed().toUInt(nullptr, 8)) & 0777;
        }
    }
    return 022;
}

constexpr int kNameAttempts = 100;

} // namespace

ReplacementWrite::ReplacementWrite(posix::Place place, posix::FileDescriptor existing,
                                   std::optional<struct stat> existingStat, const FilePath &path)
    : m_place(std::move(place)), m_existing(std::move(existing)), m_existingStat(existingStat), m_path(path)
{
    const int folder = m_place.folder.get();
    m_file = posix::FileDescriptor(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (m_file.isOpen())
        return;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        throw CopyError::unableToCreate(path, errno);
    m_namedFromTheStart = true;
    m_held.emplace();
    for (int attempt = 0; attempt < kNameAttempts && !m_file.isOpen(); ++attempt) {
        const QByteArray candidate = temporaryNameFor(m_place.name, folder);
        m_file = posix::FileDescriptor(
            ::openat(folder, candidate.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (m_file.isOpen())
            m_temporary.set(folder, candidate);
        else if (errno != EEXIST)
            break;
    }
    if (!m_file.isOpen())
        throw CopyError::unableToCreate(path, errno);
}

void ReplacementWrite::write(QByteArrayView piece)
{
    // In pieces, each sent on its way to the disk as soon as it is written: the disk then works
    // while the rest is still being copied, and the sync at the end has little left to wait for.
    constexpr qsizetype kPiece = qsizetype(1) << 20;
    for (qsizetype done = 0; done < piece.size();) {
        const qsizetype part = std::min(kPiece, piece.size() - done);
        if (!posix::writeAll(m_file.get(), piece.sliced(done, part)))
            throw CopyError::streamWrite(errno);
        ::sync_file_range(m_file.get(), off_t(m_written), off_t(part), SYNC_FILE_RANGE_WRITE);
        done += part;
        m_written += part;
    }
}

// Only now for a file with a name: until the text is complete nobody but its owner opens it, and
// one a kill leaves behind shows nobody the text.
void ReplacementWrite::giveAttributes()
{
    if (m_existingStat)
        copyFileAttributes(m_existing.get(), *m_existingStat, m_file.get());
    else if (m_namedFromTheStart)
        ::fchmod(m_file.get(), 0666 & ~currentUmask());
}

void ReplacementWrite::commit(QByteArrayView lastPiece)
{
    write(lastPiece);
    giveAttributes();
    // A full disk may only show here.
    if (!posix::syncData(m_file.get()))
        throw CopyError::streamWrite(errno);
    const int folder = m_place.folder.get();
    const QByteArray &name = m_place.name;
    if (!m_temporary.isSet()) {
        // A new destination takes the unnamed file's name at once; one that exists (or has come to
        // exist meanwhile) is replaced by a rename, which wants a name to rename.
        if (!m_existing.isOpen() && linkInto(m_file.get(), folder, name))
            return;
        if (!m_existing.isOpen() && errno != EEXIST)
            throw CopyError::unableToCreate(m_path, errno);
        m_held.emplace();
        for (int attempt = 0; attempt < kNameAttempts && !m_temporary.isSet(); ++attempt) {
            const QByteArray candidate = temporaryNameFor(name, folder);
            if (linkInto(m_file.get(), folder, candidate))
                m_temporary.set(folder, candidate);
            else if (errno != EEXIST)
                break;
        }
        if (!m_temporary.isSet())
            throw CopyError::unableToCreate(m_path, errno);
    }
    if (::renameat(folder, m_temporary.name().constData(), folder, name.constData()) != 0)
        throw CopyError::unableToCreate(m_path, errno);
    m_temporary.forget();
}

} // namespace rq54
