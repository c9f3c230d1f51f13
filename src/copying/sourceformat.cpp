#include "sourceformat.h"

#include "bigmemory.h"
#include "copyerror.h"
#include "kernels.h"

#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace rq54 {

namespace {

constexpr QByteArrayView kCrLf("\r\n", 2);
// No single read or write is asked for more than this; the kernel does less in one call anyway.
constexpr qsizetype kMaxTransfer = qsizetype(1) << 30;

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) noexcept : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    int get() const noexcept { return m_fd; }
    bool isOpen() const noexcept { return m_fd >= 0; }
    // Closes now and tells whether that went well (some file systems report a failed write only here).
    bool close() noexcept
    {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd;
};

// For a descriptor someone else left non-blocking (a standard stream can be).
void waitUntilReady(int fd, short events) noexcept
{
    pollfd p{fd, events, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

void clearNonBlocking(int fd) noexcept
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK))
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Up to n bytes; 0 at the end. A failure is a stream read error, wherever in the file it happens.
qsizetype readSome(int fd, char *p, qsizetype n)
{
    for (;;) {
        const ssize_t got = ::read(fd, p, size_t(std::min(n, kMaxTransfer)));
        if (got >= 0)
            return qsizetype(got);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waitUntilReady(fd, POLLIN);
            continue;
        }
        throw CopyError::streamRead();
    }
}

// Reads to the end. The buffer is sized for what the file says it holds plus the CR LF a store
// adds, so a file that is as large as it said is read with one allocation, no copy and no
// zeroing; one that grows meanwhile, or says nothing (a pipe), is still read whole.
QByteArray readAll(int fd, qint64 expected)
{
    QByteArray buf;
    buf.reserve(qsizetype(expected) + 2);
    adviseHugePages(buf.constData(), size_t(buf.capacity()));
    qsizetype size = 0;
    for (;;) {
        const qsizetype room = buf.capacity() - 2 - size;
        if (room > 0) {
            buf.resize(size + room);
            const qsizetype got = readSome(fd, buf.data() + size, room);
            size += got;
            buf.resize(size);
            if (got == 0)
                break;
            continue;
        }
        // Full: for a regular file nearly always its end, which a small read tells before growing.
        char probe[1 << 16];
        const qsizetype got = readSome(fd, probe, qsizetype(sizeof probe));
        if (got == 0)
            break;
        buf.reserve(std::max(buf.capacity() * 2, size + got + qsizetype(sizeof probe) + 2));
        adviseHugePages(buf.constData(), size_t(buf.capacity()));
        buf.append(probe, got);
        size += got;
    }
    return buf;
}

void writeAll(int fd, QByteArrayView bytes)
{
    const char *p = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t put = ::write(fd, p, size_t(std::min(left, kMaxTransfer)));
        if (put > 0) {
            p += put;
            left -= put;
        } else if (put < 0 && errno == EINTR) {
            continue;
        } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waitUntilReady(fd, POLLOUT);
        } else {
            throw CopyError::streamWrite();
        }
    }
}

// fdatasync, where a file system or device that cannot sync is no failure.
bool syncData(int fd) noexcept
{
    while (::fdatasync(fd) != 0) {
        if (errno == EINTR)
            continue;
        return errno == EINVAL || errno == ENOTSUP || errno == EROFS;
    }
    return true;
}

// The file the path finally names: symbolic links in its last part are followed, also a dangling
// one (it names the file to create). False for a loop or an unreadable link.
bool finalTarget(QByteArray path, QByteArray &target)
{
    constexpr int kMaxLinks = 40; // as the kernel allows
    constexpr qsizetype kMaxLinkText = 4096;
    for (int hop = 0; hop < kMaxLinks; ++hop) {
        struct stat st;
        if (::lstat(path.constData(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            target = std::move(path);
            return true;
        }
        QByteArray link(kMaxLinkText, Qt::Uninitialized);
        const ssize_t len = ::readlink(path.constData(), link.data(), size_t(link.size()));
        if (len <= 0 || len >= link.size())
            return false;
        link.resize(len);
        QByteArray next;
        if (link.startsWith('/')) {
            next = std::move(link);
        } else {
            const qsizetype slash = path.lastIndexOf('/');
            next = slash < 0 ? std::move(link) : path.left(slash + 1) + link;
        }
        // A process's links to its open files (/dev/stdout, /dev/fd/N) read as "pipe:[...]" and the
        // like, which name nothing, yet the system follows them to the open file: that link is the
        // name to open. A plain link to nothing does not resolve either way.
        if (::lstat(next.constData(), &st) != 0 && ::stat(path.constData(), &st) == 0) {
            target = std::move(path);
            return true;
        }
        path = std::move(next);
    }
    return false;
}

// The target with its folder as the system finds it. QSaveFile makes its new file in the folder
// it reads from the path's text, where "link/.." is simply taken away, and the rename that
// follows would then go from one folder to another (or fail) when the link leads elsewhere.
bool withRealFolder(QByteArray &target)
{
    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray name = target.mid(slash + 1);
    if (name.isEmpty())
        return false; // "folder/" names no file
    const QByteArray folder = slash < 0 ? QByteArrayLiteral(".") : slash == 0 ? QByteArrayLiteral("/") : target.left(slash);
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.constData(), nullptr), &std::free);
    if (!real)
        return false;
    QByteArray resolved(real.get());
    if (!resolved.endsWith('/'))
        resolved += '/';
    target = resolved + name;
    return true;
}

// Whether a new file can be put in the target's folder and renamed over the target.
bool folderTakesNewFile(const QByteArray &target, const struct stat &existing)
{
    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArrayLiteral(".") : slash == 0 ? QByteArrayLiteral("/") : target.left(slash);
    if (::faccessat(AT_FDCWD, folder.constData(), W_OK | X_OK, AT_EACCESS) != 0)
        return false;
    // In a sticky folder (like /tmp) only the file's or the folder's owner may replace the file.
    struct stat dir;
    const uid_t me = ::geteuid();
    if (::stat(folder.constData(), &dir) == 0 && (dir.st_mode & S_ISVTX) && me != 0 && me != existing.st_uid &&
        me != dir.st_uid)
        return false;
    return true;
}

// All of bytes at offset at, or false.
bool writeAllAt(int fd, QByteArrayView bytes, off_t at) noexcept
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t put =
            ::pwrite(fd, bytes.data() + done, size_t(std::min(bytes.size() - done, kMaxTransfer)), at + off_t(done));
        if (put > 0)
            done += put;
        else if (!(put < 0 && errno == EINTR))
            return false;
    }
    return true;
}

// Overwrites an existing file that cannot be replaced, or writes to a device or FIFO. For a file,
// room for the whole text is reserved first, so that a full disk or a file-size limit fails before
// the old text is touched.
void writeInPlace(const QByteArray &target, QByteArrayView bytes, const FilePath &path)
{
    // Non-blocking, so that a FIFO nobody reads fails at once instead of waiting for a reader.
    FileDescriptor fd(::open(target.constData(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st;
    if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0)
        throw CopyError::unableToCreate(path);
    clearNonBlocking(fd.get());
    if (!S_ISREG(st.st_mode)) {
        writeAll(fd.get(), bytes);
        if (!fd.close())
            throw CopyError::streamWrite();
        return;
    }
    const qsizetype size = bytes.size();
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && rlim_t(size) > limit.rlim_cur)
        throw CopyError::streamWrite();
    if (size > 0 && ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, off_t(size)) != 0 &&
        (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
        throw CopyError::streamWrite();
    // Where the file system cannot reserve room (no fallocate there), the part past the old end
    // goes first: should the disk be full, cutting the file back to its old size leaves the old
    // text whole, and the blocks the old text had take the rest without asking for more.
    const qsizetype oldSize = qsizetype(st.st_size);
    qsizetype head = size;
    if (size > oldSize) {
        if (!writeAllAt(fd.get(), bytes.sliced(oldSize), off_t(oldSize))) {
            if (::ftruncate(fd.get(), off_t(oldSize)) != 0) {
                // The old text is still whole; only the file's length is off.
            }
            throw CopyError::streamWrite();
        }
        head = oldSize;
    }
    if (!writeAllAt(fd.get(), bytes.first(head), 0) || ::ftruncate(fd.get(), off_t(size)) != 0 ||
        !syncData(fd.get()) || !fd.close())
        throw CopyError::streamWrite();
}

// The extended attributes of the old file (access control lists, users' own attributes) go to the
// new one; those the system keeps to itself or to the administrator are left as it sets them.
void copyAttributes(const QByteArray &from, int to) noexcept
{
    const ssize_t listSize = ::listxattr(from.constData(), nullptr, 0);
    if (listSize <= 0)
        return;
    QByteArray names(listSize, Qt::Uninitialized);
    const ssize_t got = ::listxattr(from.constData(), names.data(), size_t(names.size()));
    if (got <= 0)
        return;
    names.truncate(got);
    for (const QByteArray &name : names.split('\0')) {
        if (name.isEmpty())
            continue;
        const ssize_t valueSize = ::getxattr(from.constData(), name.constData(), nullptr, 0);
        if (valueSize < 0)
            continue;
        QByteArray value(valueSize, Qt::Uninitialized);
        const ssize_t read = ::getxattr(from.constData(), name.constData(), value.data(), size_t(value.size()));
        if (read >= 0)
            ::fsetxattr(to, name.constData(), value.constData(), size_t(read), 0);
    }
}

// Holds back the signals that end a program while a new file stands beside the destination: on a
// file system without unnamed temporary files it has a name, and dying meanwhile would leave it
// there. They arrive once the file has taken its place or is gone. Covers the calling thread.
class TerminationHeldBack
{
public:
    TerminationHeldBack() noexcept
    {
        sigset_t ending;
        sigemptyset(&ending);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            sigaddset(&ending, signal);
        m_active = ::pthread_sigmask(SIG_BLOCK, &ending, &m_previous) == 0;
    }
    ~TerminationHeldBack()
    {
        if (m_active)
            ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    TerminationHeldBack(const TerminationHeldBack &) = delete;
    TerminationHeldBack &operator=(const TerminationHeldBack &) = delete;

private:
    sigset_t m_previous;
    bool m_active = false;
};

// The atomic replacement: QSaveFile writes a new file beside the target and renames it over the
// target on commit; destroyed without a commit it removes the new file.
void replaceFile(const QByteArray &target, const struct stat *existing, QByteArrayView bytes, const FilePath &path)
{
    const QString name = QFile::decodeName(target);
    if (QFile::encodeName(name) != target)
        throw CopyError::unableToCreate(path); // a name a QString cannot hold
    const TerminationHeldBack held; // declared before the file, so it outlives the file's cleanup
    QSaveFile file(name);
    // Not QSaveFile's own direct-write fallback: on a failure it removes the file it was writing,
    // which there is the destination itself. A folder that takes no new file is known beforehand
    // and goes to writeInPlace(); anything else that keeps the new file from being made is a
    // failure to create, with the destination untouched.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw CopyError::unableToCreate(path);
    const int fd = file.handle();
    if (existing) {
        // QSaveFile copies the permission bits; the owner, the group and the set-id bits too,
        // where the system lets us.
        struct stat now;
        if (::fstat(fd, &now) == 0 && (now.st_uid != existing->st_uid || now.st_gid != existing->st_gid) &&
            ::fchown(fd, existing->st_uid, existing->st_gid) != 0 && ::fchown(fd, uid_t(-1), existing->st_gid) != 0) {
            // Keep the new file's owner: ours is all a user without the right may set.
        }
        ::fchmod(fd, existing->st_mode & 07777);
        copyAttributes(target, fd);
    }
    // In pieces, each sent on its way to the disk as soon as it is written: the disk then works
    // while the rest is still being copied, and the sync at the end has little left to wait for.
    constexpr qsizetype kPiece = qsizetype(8) << 20;
    for (qsizetype done = 0; done < bytes.size();) {
        const qsizetype piece = std::min(kPiece, bytes.size() - done);
        if (file.write(bytes.data() + done, piece) != piece)
            throw CopyError::streamWrite();
        ::sync_file_range(fd, off_t(done), off_t(piece), SYNC_FILE_RANGE_WRITE);
        done += piece;
    }
    // QSaveFile syncs too but ignores a failure, and a full disk may only show here.
    if (!syncData(fd))
        throw CopyError::streamWrite();
    if (!file.commit())
        throw CopyError::unableToCreate(path);
}

// The command's standard input, read to its end.
QByteArray readSourceStream(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))
        throw CopyError::unableToOpen(FilePath::standardStream());
    qint64 expected = 0;
    if (S_ISREG(st.st_mode)) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (at >= 0 && at < st.st_size)
            expected = st.st_size - at;
    }
    return readAll(fd, expected);
}

} // namespace

QByteArray decodeSourceText(QByteArray raw)
{
    const char *const begin = raw.constData();
    const auto *nul = static_cast<const char *>(std::memchr(begin, 0, size_t(raw.size())));
    if (nul) {
        const qsizetype kept = nul - begin;
        if (kept < raw.capacity() / 2) {
            // Most of the buffer followed the NUL: keep only the text, with the room a store needs.
            QByteArray text;
            text.reserve(kept + 2);
            text.append(begin, kept);
            raw = std::move(text);
        } else {
            raw.resize(kept);
        }
    }
    const std::size_t size = std::size_t(raw.size());
    const std::size_t valid = kernels::validUtf8Prefix(raw.constData(), size);
    if (valid != size)
        raw.resize(qsizetype(kernels::decodeUtf8InPlace(raw.data(), size, kernels::bestIsa(), valid)));
    return raw;
}

QByteArray sourceTextForStore(QByteArray raw)
{
    QByteArray text = decodeSourceText(std::move(raw));
    if (!text.isEmpty() && !text.endsWith(kCrLf))
        text.append(kCrLf);
    return text;
}


QByteArray readSource(const FilePath &path)
{
    if (path.isStandardStream())
        return readSourceStream(STDIN_FILENO);
    const char *const name = path.native().constData();
    // Only a regular file is read: a FIFO would wait for a writer, a device may never end. The
    // check before opening keeps a device from even being opened; the one after it catches a
    // file swapped meanwhile, and the non-blocking open keeps that swap from waiting.
    struct stat st;
    if (path.native().isEmpty() || ::stat(name, &st) != 0 || !S_ISREG(st.st_mode))
        throw CopyError::unableToOpen(path);
    FileDescriptor fd(::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw CopyError::unableToOpen(path);
    clearNonBlocking(fd.get());
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return readAll(fd.get(), st.st_size);
}

void writeDestination(const FilePath &path, QByteArrayView bytes)
{
    if (path.isStandardStream())
        return writeAll(STDOUT_FILENO, bytes);
    QByteArray target;
    if (path.native().isEmpty() || !finalTarget(path.native(), target) || !withRealFolder(target))
        throw CopyError::unableToCreate(path);
    struct stat st;
    const bool exists = ::stat(target.constData(), &st) == 0;
    if (exists) {
        if (S_ISDIR(st.st_mode))
            throw CopyError::unableToCreate(path);
        if (!S_ISREG(st.st_mode))
            return writeInPlace(target, bytes, path); // a device or FIFO is written, never replaced
        if (::faccessat(AT_FDCWD, target.constData(), W_OK, AT_EACCESS) != 0)
            throw CopyError::unableToCreate(path);
        if (!folderTakesNewFile(target, st))
            return writeInPlace(target, bytes, path);
    }
    replaceFile(target, exists ? &st : nullptr, bytes, path);
}

} // namespace rq54
