#pragma once

#include <sys/stat.h>

namespace rq54 {

// Gives a new file what the file it replaces carried beside its text: the permission bits (the
// set-id bits too), the owner and group where the system lets us, and the extended attributes
// (access control lists, users' own attributes); those the system keeps to itself or to the
// administrator are left as it sets them. Nothing here is a failure: what cannot be copied is left.
void copyFileAttributes(int from, const struct stat &existing, int to) noexcept;

} // namespace rq54
