#include "fileattributes.h"

#include <QByteArray>
#include <QByteArrayList>

#include <sys/xattr.h>
#include <unistd.h>

namespace rq54 {

namespace {

void copyExtendedAttributes(int from, int to) noexcept
{
    const ssize_t listSize = ::flistxattr(from, nullptr, 0);
    if (listSize <= 0)
        return;
    QByteArray names(listSize, Qt::Uninitialized);
    const ssize_t got = ::flistxattr(from, names.data(), size_t(names.size()));
    if (got <= 0)
        return;
    names.truncate(got);
    for (const QByteArray &name : names.split('\0')) {
        if (name.isEmpty())
            continue;
        const ssize_t valueSize = ::fgetxattr(from, name.constData(), nullptr, 0);
        if (valueSize < 0)
            continue;
        QByteArray value(valueSize, Qt::Uninitialized);
        const ssize_t read = ::fgetxattr(from, name.constData(), value.data(), size_t(value.size()));
        if (read >= 0)
            ::fsetxattr(to, name.constData(), value.constData(), size_t(read), 0);
    }
}

} // namespace

void copyFileAttributes(int from, const struct stat &existing, int to) noexcept
{
    struct stat now;
    if (::fstat(to, &now) == 0 && (now.st_uid != existing.st_uid || now.st_gid != existing.st_gid) &&
        ::fchown(to, existing.st_uid, existing.st_gid) != 0 && ::fchown(to, uid_t(-1), existing.st_gid) != 0) {
        // Keep the new file's owner: ours is all a user without the right may set.
    }
    // After the owner: changing it clears the set-id bits.
    ::fchmod(to, existing.st_mode & 07777);
    copyExtendedAttributes(from, to);
}

} // namespace rq54
