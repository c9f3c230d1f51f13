// SPDX-License-Identifier: MIT
#pragma once

namespace rq54 {

// Qt's raster painting hands the rows of a large fill to Qt's global thread pool and waits for them.
// A pool thread that cannot start (an address-space or thread limit) is never noticed: its share
// is never done and the paint waits for ever, the event loop with it, so that not even an ending
// signal is read. So the pool's threads are started here, first thing in main, each known to have
// started, and kept for the program's life, and the pool is never let ask for another. Returns how
// many run: as many as the processors, up to 4, and 0 when no thread can start at all, the window
// then being unable to paint.
int keepPaintingThreads() noexcept;

} // namespace rq54
