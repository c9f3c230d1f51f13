#include "destinationpath.h"

#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace rq54::destination {

namespace {

QByteArray folderOf(const QByteArray &target)
{
    const qsizetype slash = target.lastIndexOf('/');
    return slash < 0 ? QByteArrayLiteral(".") : slash == 0 ? QByteArrayLiteral("/") : target.left(slash);
}

bool followLinks(QByteArray path, QByteArray &target)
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

// The target with its folder as the system finds it. Taken as text, "link/.." would simply lose
// both parts, and a new file made there would then be renamed from one folder to another (or
// fail) when the link leads elsewhere.
bool withRealFolder(QByteArray &target)
{
    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray name = target.mid(slash + 1);
    if (name.isEmpty())
        return false;
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(folderOf(target).constData(), nullptr),
                                                           &std::free);
    if (!real)
        return false;
    QByteArray resolved(real.get());
    if (!resolved.endsWith('/'))
        resolved += '/';
    target = resolved + name;
    return true;
}

} // namespace

bool finalTarget(const QByteArray &path, QByteArray &target)
{
    return !path.isEmpty() && followLinks(path, target) && withRealFolder(target);
}

bool folderTakesNewFile(const QByteArray &target, const struct stat &existing)
{
    const QByteArray folder = folderOf(target);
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

} // namespace rq54::destination
