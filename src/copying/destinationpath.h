#pragma once

#include <QByteArray>

#include <sys/stat.h>

namespace rq54::destination {

// The file a destination path finally names: symbolic links in its last part are followed, also
// a dangling one (it names the file to create), and its folder is given as the system finds it.
// False for a loop, an unreadable link, a missing folder, or a path that names no file ("folder/").
bool finalTarget(const QByteArray &path, QByteArray &target);

// Whether a new file can be put in the target's folder and renamed over the existing target.
bool folderTakesNewFile(const QByteArray &target, const struct stat &existing);

} // namespace rq54::destination
