#include "destinationwriter.h"

#include "copyerror.h"
#include "destinationpath.h"
#include "endingsignals.h"
#include "fileattributes.h"
#include "inplacewrite.h"
#include "linestore.h"
#include "posixio.h"

#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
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

private:
    posix::FileDescriptor m_owned;
    int m_fd;
};

// A new file beside the destination that takes its place at commit: QSaveFile renames it over
// the destination on commit, and removes it when destroyed without one.
class Replacement final : public DestinationWriter::Way
{
public:
    Replacement(const QByteArray &target, const struct stat *existing, const FilePath &path)
        : m_file(QFile::decodeName(target)), m_path(path)
    {
        if (QFile::encodeName(m_file.fileName()) != target)
            throw CopyError::unableToCreate(path); // a name a QString cannot hold
        // Not QSaveFile's own direct-write fallback: on a failure it removes the file it was
        // writing, which there is the destination itself. A folder that takes no new file is known
        // beforehand and written in place; anything else that keeps the new file from being made is
        // a failure to create, with the destination untouched.
        m_file.setDirectWriteFallback(false);
        if (!m_file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            throw CopyError::unableToCreate(path, errno);
        if (existing)
            copyFileAttributes(target, *existing, m_file.handle());
    }

    void write(QByteArrayView piece) override
    {
        // In pieces, each sent on its way to the disk as soon as it is written: the disk then works
        // while the rest is still being copied, and the sync at the end has little left to wait for.
        constexpr qsizetype kPiece = qsizetype(8) << 20;
        for (qsizetype done = 0; done < piece.size();) {
            const qsizetype part = std::min(kPiece, piece.size() - done);
            errno = 0;
            if (m_file.write(piece.data() + done, part) != part)
                throw CopyError::streamWrite(errno);
            ::sync_file_range(m_file.handle(), off_t(m_written), off_t(part), SYNC_FILE_RANGE_WRITE);
            done += part;
            m_written += part;
        }
    }
    void commit(QByteArrayView lastPiece) override
    {
        write(lastPiece);
        // QSaveFile syncs too but ignores a failure, and a full disk may only show here.
        if (!posix::syncData(m_file.handle()))
            throw CopyError::streamWrite(errno);
        if (!m_file.commit())
            throw CopyError::unableToCreate(m_path, errno);
    }

private:
    // Declared before the file, so that the signals stay held back until its cleanup is done.
    EndingSignalsHeldBack m_held;
    QSaveFile m_file;
    FilePath m_path;
    qint64 m_written = 0;
};

class InPlace final : public DestinationWriter::Way
{
public:
    InPlace(posix::FileDescriptor fd, qint64 oldSize) noexcept : m_write(std::move(fd), oldSize) {}
    void write(QByteArrayView piece) override { m_write.hold(piece); }
    void commit(QByteArrayView lastPiece) override { m_write.commit(lastPiece); }

private:
    InPlaceWrite m_write;
};

// A device, a FIFO or a file that cannot be replaced, opened for writing as it is.
posix::FileDescriptor openExisting(const QByteArray &target, struct stat &st, const FilePath &path)
{
    // Non-blocking, so that a FIFO nobody reads fails at once instead of waiting for a reader.
    posix::FileDescriptor fd(::open(target.constData(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0)
        throw CopyError::unableToCreate(path, errno);
    posix::clearNonBlocking(fd.get());
    return fd;
}

std::unique_ptr<DestinationWriter::Way> chooseWay(const FilePath &path)
{
    if (path.isStandardStream())
        return std::make_unique<StraightThrough>(STDOUT_FILENO);
    QByteArray target;
    if (!destination::finalTarget(path.native(), target))
        throw CopyError::unableToCreate(path, errno);
    struct stat st;
    const bool exists = ::stat(target.constData(), &st) == 0;
    if (exists) {
        if (S_ISDIR(st.st_mode))
            throw CopyError::unableToCreate(path, EISDIR);
        if (!S_ISREG(st.st_mode))
            return std::make_unique<StraightThrough>(openExisting(target, st, path));
        if (::faccessat(AT_FDCWD, target.constData(), W_OK, AT_EACCESS) != 0)
            throw CopyError::unableToCreate(path, errno);
        if (!destination::folderTakesNewFile(target, st)) {
            posix::FileDescriptor fd = openExisting(target, st, path);
            if (!S_ISREG(st.st_mode)) // swapped for something else meanwhile
                return std::make_unique<StraightThrough>(std::move(fd));
            return std::make_unique<InPlace>(std::move(fd), qint64(st.st_size));
        }
    }
    return std::make_unique<Replacement>(target, exists ? &st : nullptr, path);
}

} // namespace

DestinationWriter::DestinationWriter(const FilePath &path) : m_way(chooseWay(path)) {}

DestinationWriter::~DestinationWriter() = default;

void DestinationWriter::write(QByteArrayView piece)
{
    if (!m_way)
        throw CopyError::streamWrite(EBADF);
    try {
        m_way->write(piece);
    } catch (...) {
        m_way.reset();
        throw;
    }
}

void DestinationWriter::commitWith(QByteArrayView lastPiece)
{
    if (!m_way)
        throw CopyError::streamWrite(EBADF);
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

// Defined beside the writing rather than with the store, which knows nothing of files.
void LineStore::SaveToFile(const FilePath &path) const
{
    withOutOfMemoryReported([&] { writeDestination(path, bytes()); });
}

} // namespace rq54
