// SPDX-License-Identifier: MIT
#pragma once

#include <sys/stat.h>

namespace rq54 {

// Gives a new file what the file it replaces carried beside its text: the permission bits (the
// set-id bits too), the owner and group where the system lets us, and the extended attributes
// (access control lists, users' own attributes); those the system keeps to itself or to the
// administrator are left as it sets them. What cannot be copied is left; only running out of memory
// for the attributes' names and values is a failure (std::bad_alloc), the new file's attributes
// then being incomplete.
void copyFileAttributes(int from, const struct stat &existing, int to);

} // namespace rq54
