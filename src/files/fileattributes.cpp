// SPDX-License-Identifier: MIT
#include "fileattributes.h"

#include <QByteArray>

#include <cstring>

#include <sys/xattr.h>
#include <unistd.h>

namespace rq54 {

namespace {

// The buffers are made before the calls that fill them, and the names are read where the list
// holds them, so that running out of memory is the one thing here that throws (std::bad_alloc).
void copyExtendedAttributes(int from, int to)
{
    const ssize_t listSize = ::flistxattr(from, nullptr, 0);
    if (listSize <= 0)
        return;
    QByteArray names(listSize, Qt::Uninitialized);
    const ssize_t got = ::flistxattr(from, names.data(), size_t(names.size()));
    if (got <= 0)
        return;
    QByteArray value;
    // Each name ends with a NUL, the last one too.
    for (const char *name = names.constData(), *end = name + got; name < end; name += std::strlen(name) + 1) {
        if (!*name)
            continue;
        const ssize_t valueSize = ::fgetxattr(from, name, nullptr, 0);
        if (valueSize < 0)
            continue;
        if (value.size() < valueSize)
            value.resize(valueSize);
        const ssize_t read = ::fgetxattr(from, name, value.data(), size_t(valueSize));
        if (read >= 0)
            ::fsetxattr(to, name, value.constData(), size_t(read), 0);
    }
}

} // namespace

void copyFileAttributes(int from, const struct stat &existing, int to)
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
