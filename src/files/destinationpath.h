// SPDX-License-Identifier: MIT
#pragma once

#include "posixio.h"

#include <QByteArray>

#include <sys/stat.h>

namespace rq54::destination {

using posix::Place;

// The place of the file that start finally names, its symbolic links followed one by one (also a
// dangling one: it names the file to create); st is that file's own status where it exists. False
// with errno set for a loop (ELOOP), an unreadable link or a folder on the way that cannot be
// opened.
bool finalPlace(const Place &start, Place &final, struct stat &st, bool &exists);

// Whether a new file can be made in the folder and renamed over the existing file there.
bool folderTakesNewFile(int folder, const struct stat &existing) noexcept;

} // namespace rq54::destination
