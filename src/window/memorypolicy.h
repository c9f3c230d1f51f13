// SPDX-License-Identifier: MIT
#pragma once

#include <malloc.h>

namespace rq54 {

// Large blocks (a press's pieces in flight, a load's compared piece) come from the system and go
// back to it when freed. glibc otherwise raises that threshold after the first large block is
// freed, keeps the next ones in its heaps and never gives them back, so that a second "Do it" took
// a few MiB more than the first (bench_window: 4.5 MiB over 100 MB of short lines). Called once,
// before any thread starts.
inline void returnLargeBlocksToTheSystem() noexcept
{
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

} // namespace rq54
