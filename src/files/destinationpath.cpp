// SPDX-License-Identifier: MIT
#include "destinationpath.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace rq54::destination {

namespace {

constexpr int kMaxLinks = 40; // as the kernel allows

bool readLinkAt(int folder, const QByteArray &name, qint64 sizeHint, QByteArray &text)
{
    qsizetype capacity = qsizetype(std::max<qint64>(sizeHint, 255)) + 1;
    for (;;) {
        text.resize(capacity);
        const ssize_t len = ::readlinkat(folder, name.constData(), text.data(), size_t(text.size()));
        if (len < 0)
            return false;
        if (len < text.size()) {
            text.resize(len);
            return true;
        }
        capacity *= 2; // grew meanwhile, or a link of the kernel's own that tells no size
    }
}

} // namespace

bool finalPlace(const Place &start, Place &final, struct stat &st, bool &exists)
{
    Place here{posix::FileDescriptor(::fcntl(start.folder.get(), F_DUPFD_CLOEXEC, 0)), start.name};
    if (!here.folder.isOpen())
        return false;
    for (int hop = 0;; ++hop) {
        if (::fstatat(here.folder.get(), here.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return false;
            exists = false;
            final = std::move(here);
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            exists = true;
            final = std::move(here);
            return true;
        }
        if (hop == kMaxLinks) {
            errno = ELOOP;
            return false;
        }
        QByteArray text;
        if (!readLinkAt(here.folder.get(), here.name, qint64(st.st_size), text))
            return false;
        // Relative to the link's own folder as the system finds it ("link/.." included), or absolute.
        Place next;
        if (!posix::placeOf(here.folder.get(), text, next))
            return false;
        here = std::move(next);
    }
}

bool folderTakesNewFile(int folder, const struct stat &existing) noexcept
{
    if (::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) != 0)
        return false;
    // In a sticky folder (like /tmp) only the file's or the folder's owner may replace the file.
    struct stat dir;
    const uid_t me = ::geteuid();
    if (::fstat(folder, &dir) == 0 && (dir.st_mode & S_ISVTX) && me != 0 && me != existing.st_uid && me != dir.st_uid)
        return false;
    return true;
}

} // namespace rq54::destination
