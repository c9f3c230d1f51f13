#pragma once

// Makes one allocation fail on purpose, for the edit fuzzer, which holds every edit to "completes,
// or leaves the text and its undo history as they were".
//
// Linked into a program, this replaces malloc, calloc, realloc, the aligned allocators and every
// form of operator new (QByteArray and QString allocate through malloc and realloc, std::vector
// through operator new); each allocation is handed on to the address sanitizer's allocator. While
// a FailingAllocation lives, the nth allocation the calling thread makes on behalf of this
// program's own code fails: malloc returns null, operator new throws std::bad_alloc.
//
// "On behalf of this program's own code" leaves out what Qt's GUI and widget libraries allocate
// for themselves: those are built without exceptions and take a failed allocation for a fatal
// error (or do not look at the pointer at all), so failing there would only show that Qt ends the
// program, which nothing here can change. An allocation counts when the first frame above it that
// is neither the C and C++ runtime nor QtCore (which throws std::bad_alloc where it cannot
// allocate) is in the program itself.

#include <cstdint>

namespace fuzzalloc {

class FailingAllocation
{
public:
    // With report, the failing allocation prints where it was made.
    explicit FailingAllocation(std::uint64_t n, bool report = false) noexcept;
    ~FailingAllocation();
    FailingAllocation(const FailingAllocation &) = delete;
    FailingAllocation &operator=(const FailingAllocation &) = delete;
    // Whether the allocation to fail was reached (and so failed).
    bool failed() const noexcept;
};

} // namespace fuzzalloc
