// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

namespace rq54 {

// Asks the kernel to back a large buffer that is about to be filled with huge pages. Touching
// fresh memory costs a page fault for every 4 KiB page, which on a virtual machine is most of
// the time this program spends on a large file; with 2 MiB pages it is a small part of it. Only
// advice: ignored for small buffers and where the system has huge pages switched off.
void adviseHugePages(const void *begin, std::size_t size) noexcept;

} // namespace rq54
