// SPDX-License-Identifier: MIT
#include "destinationwriter.h"

#include "copyerror.h"
#include "destinationpath.h"
#include "inplacewrite.h"
#include "posixio.h"
#include "replacementwrite.h"

#include <QFile>

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rq54 {

// One way of getting the text to the destination.
class DestinationWriter::Way
{
public:
    virtual ~Way() = default;
    virtual void write(QByteArrayView piece) = 0;
    // Writes lastPiece, valid until this returns, then finishes.
    virtual void commit(QByteArrayView lastPiece) = 0;
    virtual bool undoable() const noexcept { return true; }
};

namespace {

// The standard output, or a device or FIFO: each piece goes on as it comes.
class StraightThrough final : public DestinationWriter::Way
{
public:
    explicit StraightThrough(int fd) noexcept : m_fd(fd) {}
    explicit StraightThrough(posix::FileDescriptor owned) noexcept : m_owned(std::move(owned)), m_fd(m_owned.get()) {}

    void write(QByteArrayView piece) override
    {
        if (!posix::writeAll(m_fd, piece))
            throw CopyError::streamWrite(errno);
    }
    void commit(QByteArrayView lastPiece) override
    {
        write(lastPiece);
        if (m_owned.isOpen() && !m_owned.close())
            throw CopyError::streamWrite(errno);
    }
    bool undoable() const noexcept override { return false; }

private:
    posix::FileDescriptor m_owned;
    int m_fd;
    const EndingHarmless m_endingHarmless;
};

// The replacement of the destination by a new file (ReplacementWrite).
class Replacement final : public DestinationWriter::Way
{
public:
    Replacement(posix::Place place, posix::FileDescriptor existing, std::optional<struct stat> existingStat,
                const FilePath &path)
        : m_write(std::move(place), std::move(existing), existingStat, path)
    {
    }
    void write(QByteArrayView piece) override { m_write.write(piece); }
    void commit(QByteArrayView lastPiece) override { m_write.commit(lastPiece); }

private:
    ReplacementWrite m_write;
};

// The overwrite of the destination where it is (InPlaceWrite).
class InPlace final : public DestinationWriter::Way
{
public:
    InPlace(posix::FileDescriptor fd, qint64 oldSize) noexcept : m_write(std::move(fd), oldSize) {}
    void write(QByteArrayView piece) override { m_write.hold(piece); }
    void commit(QByteArrayView lastPiece) override { m_write.commit(lastPiece); }

private:
    InPlaceWrite m_write;
};

// Opens an existing file for writing, as it is: never made, emptied or waited on (a FIFO nobody
// reads fails at once instead of waiting for a reader). O_CREAT only asks the kernel's rule on
// files another user put in a sticky folder; the file is known to exist.
posix::FileDescriptor openForWriting(int folder, const QByteArray &name, int flags, struct stat &st, const FilePath &path)
{
    posix::FileDescriptor fd(::openat(folder, name.constData(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | flags, 0666));
    if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0)
        throw CopyError::unableToCreate(path, errno);
    posix::clearNonBlocking(fd.get());
    return fd;
}

// While one writer of ours has a destination, no other may have it: one that is overwritten in
// place would mix the texts, and one that is replaced keeps the other's text from mattering. An
// exclusive lock on the file, for as long as the writer holds it, refused to a second writer at once
// rather than making it wait on the first. A file system without such locks goes without.
void lockForWriting(int fd, const FilePath &path)
{
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            throw CopyError::unableToCreate(path, errno);
        return;
    }
}

// A name a QString cannot hold has always been refused, and still is, so that the window and the
// command agree on what can be written.
void refuseNamesThatAreNotText(const QByteArray &name, const FilePath &path)
{
    if (QFile::encodeName(QFile::decodeName(name)) != name || QFile::encodeName(QFile::decodeName(path.native())) != path.native())
        throw CopyError::unableToCreate(path);
}

std::unique_ptr<DestinationWriter::Way> chooseWay(const FilePath &path)
{
    if (path.isStandardStream())
        return std::make_unique<StraightThrough>(STDOUT_FILENO);
    posix::Place given;
    if (!posix::placeOf(AT_FDCWD, path.native(), given))
        throw CopyError::unableToCreate(path, errno);

    // The file as the system itself finds it, with its rules on links (protected_symlinks): what
    // it refuses here is refused, whatever a reading of the links would say.
    struct stat found;
    const posix::FileDescriptor kernel(::openat(given.folder.get(), given.name.constData(), O_PATH | O_CLOEXEC));
    if (!kernel.isOpen() && errno != ENOENT)
        throw CopyError::unableToCreate(path, errno);
    if (kernel.isOpen() && ::fstat(kernel.get(), &found) != 0)
        throw CopyError::unableToCreate(path, errno);
    if (kernel.isOpen() && S_ISDIR(found.st_mode))
        throw CopyError::unableToCreate(path, EISDIR);

    // Where the links finally lead, which is where a new file must be made. The links are read
    // here, and the result must be the very file the system found.
    posix::Place final;
    struct stat st;
    bool exists = false;
    const bool followed = destination::finalPlace(given, final, st, exists);
    if (!kernel.isOpen()) {
        if (!followed)
            throw CopyError::unableToCreate(path, errno);
        if (exists) // came to be meanwhile
            throw CopyError::unableToCreate(path);
        refuseNamesThatAreNotText(final.name, path);
        return std::make_unique<Replacement>(std::move(final), posix::FileDescriptor(), std::nullopt, path);
    }
    if (!followed || !exists || st.st_dev != found.st_dev || st.st_ino != found.st_ino) {
        // A file the system reaches by a link of its own (/proc/self/fd/N, /dev/stdout) whose text
        // names no file, or names another (a removed file reads as "name (deleted)"): the open file
        // itself is what gets written, in place, as it has no name to replace.
        posix::FileDescriptor fd = openForWriting(given.folder.get(), given.name, 0, st, path);
        if (S_ISREG(st.st_mode)) {
            lockForWriting(fd.get(), path);
            return std::make_unique<InPlace>(std::move(fd), qint64(st.st_size));
        }
        return std::make_unique<StraightThrough>(std::move(fd));
    }
    if (!S_ISREG(st.st_mode)) // a device or FIFO is written, never replaced
        return std::make_unique<StraightThrough>(openForWriting(given.folder.get(), given.name, 0, st, path));

    posix::FileDescriptor existing = openForWriting(final.folder.get(), final.name, O_CREAT | O_NOFOLLOW, st, path);
    if (st.st_dev != found.st_dev || st.st_ino != found.st_ino || !S_ISREG(st.st_mode))
        throw CopyError::unableToCreate(path); // swapped meanwhile
    lockForWriting(existing.get(), path);
    if (!destination::folderTakesNewFile(final.folder.get(), st))
        return std::make_unique<InPlace>(std::move(existing), qint64(st.st_size));
    refuseNamesThatAreNotText(final.name, path);
    return std::make_unique<Replacement>(std::move(final), std::move(existing), st, path);
}

} // namespace

DestinationWriter::DestinationWriter(const FilePath &path) : m_way(chooseWay(path)) {}

DestinationWriter::~DestinationWriter() = default;

bool DestinationWriter::undoable() const noexcept
{
    return m_way && m_way->undoable();
}

void DestinationWriter::write(QByteArrayView piece)
{
    if (!m_way)
        throw CopyError::streamWrite(m_failure);
    try {
        m_way->write(piece);
    } catch (const CopyError &e) {
        m_failure = e.systemError();
        m_way.reset();
        throw;
    } catch (...) {
        m_way.reset();
        throw;
    }
}

void DestinationWriter::commitWith(QByteArrayView lastPiece)
{
    if (!m_way)
        throw CopyError::streamWrite(m_failure);
    const std::unique_ptr<Way> way = std::move(m_way);
    way->commit(lastPiece);
}

void DestinationWriter::commit()
{
    commitWith({});
}

void writeDestination(const FilePath &path, QByteArrayView bytes)
{
    DestinationWriter(path).commitWith(bytes);
}

} // namespace rq54
