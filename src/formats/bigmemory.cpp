// SPDX-License-Identifier: MIT
#include "bigmemory.h"

#include <cstdint>

#include <sys/mman.h>

namespace rq54 {

void adviseHugePages(const void *begin, std::size_t size) noexcept
{
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
    if (size < 2 * kHuge)
        return;
    // Only the whole huge pages inside the buffer; the advice never reaches memory around it.
    const auto first = (reinterpret_cast<std::uintptr_t>(begin) + kHuge - 1) & ~(kHuge - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(begin) + size) & ~(kHuge - 1);
    if (last > first)
        ::madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
#else
    (void)begin;
    (void)size;
#endif
}

} // namespace rq54
