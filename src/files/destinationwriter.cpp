#include "destinationwriter.h"

#include "copyerror.h"
#include "destinationpath.h"
#include "endingsignals.h"
#include "fileattributes.h"
#include "inplacewrite.h"
#include "posixio.h"

#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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
    const EndingHarmless m_endingHarmless;
};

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

// A name for a new file beside the destination: short, so that it fits wherever the destination's
// own name does, and hidden.
QByteArray temporaryName()
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray name(".rq54-XXXXXX");
    for (qsizetype i = 6; i < name.size(); ++i)
        name[i] = kLetters[QRandomGenerator::global()->bounded(int(sizeof kLetters - 1))];
    return name;
}

// Gives an unnamed file the name in the folder (the file system's own linking by descriptor, or the
// process's link to it where that needs a privilege).
bool linkInto(int fd, int folder, const QByteArray &name) noexcept
{
    if (::linkat(fd, "", folder, name.constData(), AT_EMPTY_PATH) == 0)
        return true;
    if (errno != ENOENT && errno != EPERM)
        return false;
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, self, folder, name.constData(), AT_SYMLINK_FOLLOW) == 0;
}

// The name a new file has beside the destination until it takes the destination's place; removed
// with it, whatever ends the writer (a constructor that throws included).
class TemporaryName
{
public:
    TemporaryName() = default;
    TemporaryName(const TemporaryName &) = delete;
    TemporaryName &operator=(const TemporaryName &) = delete;
    ~TemporaryName()
    {
        if (!m_name.isEmpty())
            ::unlinkat(m_folder, m_name.constData(), 0);
    }
    void set(int folder, QByteArray name) noexcept
    {
        m_folder = folder;
        m_name = std::move(name);
    }
    // Once the file has taken the destination's place under that name, or was never made.
    void forget() noexcept { m_name.clear(); }
    bool isSet() const noexcept { return !m_name.isEmpty(); }
    const QByteArray &name() const noexcept { return m_name; }

private:
    int m_folder = -1;
    QByteArray m_name;
};

// A new file beside the destination that takes its place at commit. Unnamed (O_TMPFILE) where the
// file system has such files, so that nothing can be left behind until it is linked in; else named,
// with the ending signals held back until it has taken the destination's place or is gone.
class Replacement final : public DestinationWriter::Way
{
public:
    Replacement(posix::Place place, posix::FileDescriptor existing, const struct stat *existingStat,
                const FilePath &path)
        : m_place(std::move(place)), m_existing(std::move(existing)), m_path(path)
    {
        const int folder = m_place.folder.get();
        m_file = posix::FileDescriptor(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
        if (!m_file.isOpen()) {
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
                throw CopyError::unableToCreate(path, errno);
            // A name from the start: readable by us alone until the text is complete.
            m_held.emplace();
            for (int attempt = 0; attempt < 100 && !m_file.isOpen(); ++attempt) {
                const QByteArray candidate = temporaryName();
                m_file = posix::FileDescriptor(
                    ::openat(folder, candidate.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
                if (m_file.isOpen())
                    m_temporary.set(folder, candidate);
                else if (errno != EEXIST)
                    break;
            }
            if (!m_file.isOpen())
                throw CopyError::unableToCreate(path, errno);
            if (!existingStat)
                ::fchmod(m_file.get(), 0666 & ~currentUmask());
        }
        if (existingStat)
            copyFileAttributes(m_existing.get(), *existingStat, m_file.get());
    }
    Replacement(const Replacement &) = delete;
    Replacement &operator=(const Replacement &) = delete;

    void write(QByteArrayView piece) override
    {
        // In pieces, each sent on its way to the disk as soon as it is written: the disk then works
        // while the rest is still being copied, and the sync at the end has little left to wait for.
        constexpr qsizetype kPiece = qsizetype(8) << 20;
        for (qsizetype done = 0; done < piece.size();) {
            const qsizetype part = std::min(kPiece, piece.size() - done);
            if (!posix::writeAll(m_file.get(), piece.sliced(done, part)))
                throw CopyError::streamWrite(errno);
            ::sync_file_range(m_file.get(), off_t(m_written), off_t(part), SYNC_FILE_RANGE_WRITE);
            done += part;
            m_written += part;
        }
    }
    void commit(QByteArrayView lastPiece) override
    {
        write(lastPiece);
        // A full disk may only show here.
        if (!posix::syncData(m_file.get()))
            throw CopyError::streamWrite(errno);
        const int folder = m_place.folder.get();
        const QByteArray &name = m_place.name;
        if (!m_temporary.isSet()) {
            // A new destination takes the unnamed file's name at once; one that exists (or has
            // come to exist meanwhile) is replaced by a rename, which wants a name to rename.
            if (!m_existing.isOpen() && linkInto(m_file.get(), folder, name))
                return;
            if (!m_existing.isOpen() && errno != EEXIST)
                throw CopyError::unableToCreate(m_path, errno);
            m_held.emplace();
            for (int attempt = 0; attempt < 100 && !m_temporary.isSet(); ++attempt) {
                const QByteArray candidate = temporaryName();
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

private:
    // Declared first, so that the signals stay held back until the named file is gone.
    std::optional<EndingSignalsHeldBack> m_held;
    posix::Place m_place;
    posix::FileDescriptor m_existing;
    FilePath m_path;
    posix::FileDescriptor m_file;
    TemporaryName m_temporary; // while the new file has a name of its own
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
        return std::make_unique<Replacement>(std::move(final), posix::FileDescriptor(), nullptr, path);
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
    return std::make_unique<Replacement>(std::move(final), std::move(existing), &st, path);
}

} // namespace

DestinationWriter::DestinationWriter(const FilePath &path) : m_way(chooseWay(path)) {}

DestinationWriter::~DestinationWriter() = default;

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
