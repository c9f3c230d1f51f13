// SPDX-License-Identifier: MIT
#pragma once

// Making an allocation fail on purpose, for tests that hold an operation to "completes, or leaves
// everything as it was" at every allocation it makes.
//
// Linking this library replaces malloc, calloc, realloc, the aligned allocators and every form of
// operator new in the test program (QByteArray and QString allocate through malloc and realloc,
// std::vector and friends through operator new). Each allocation still comes from the usual
// allocator (or the address sanitizer's, in a sanitizer build); in between it can be counted, or
// made to fail: malloc and friends then return null, operator new throws std::bad_alloc, as when
// memory has run out.
//
// Counting and failing apply to the thread that asked for them only, so the allocations of Qt's
// own threads neither use up a count nor fail.
//
// A failure can also be limited to the allocations made for the program's own code, leaving out
// what Qt's GUI and widget libraries (or any other shared library but the runtime's) allocate for
// themselves: those are built without exceptions and take a failed allocation for a fatal error
// (or do not look at the pointer at all), so failing there would only show that Qt ends the
// program, which nothing here can change. An allocation is made for our code when the first frame
// above it that is neither the C and C++ runtime nor QtCore (which throws std::bad_alloc where it
// cannot allocate) lies in the program itself, the code under test being linked into it.
//
// The usual loop, failing the first, second, third... allocation of an operation in turn until it
// runs through without one failing:
//
//     for (allocfail::EachAllocation each; each.next();) {
//         Fixture f;                        // allocates freely
//         const auto before = f.state();
//         try {
//             const allocfail::Failing failing = each.failing();
//             f.operation();                // its each.index()-th allocation fails
//         } catch (const std::bad_alloc &) {
//         }
//         if (each.failed())
//             QCOMPARE(f.state(), before);  // rolled back
//     }
//
// The loop ends after the first run in which the allocation to fail was never reached, that is,
// after the operation has run through whole; each.runs() then tells how many allocations it made.

#include <cstdint>

namespace allocfail {

// Whether the replacement is in place. It is in every build, the sanitizer builds included (there
// each allocation is handed on to the address sanitizer's allocator, which still sees every
// buffer's bounds); kept so that a suite can QSKIP should a build ever lack it.
bool available() noexcept;

// Counts the calling thread's allocations from its creation on. Nests with Failing.
class Counting
{
public:
    Counting() noexcept;
    ~Counting();
    Counting(const Counting &) = delete;
    Counting &operator=(const Counting &) = delete;
    // Allocations so far: each call of malloc, calloc, realloc (except one that only frees), the
    // aligned forms, and operator new counts once.
    std::uint64_t count() const noexcept;

private:
    std::uint64_t m_start;
};

struct Options
{
    // The nth allocation and every later one fail, for code that would otherwise get past a single
    // failure by trying again.
    bool everyAfter = false;
    // Only the allocations made for the program's own code (see above) count towards n and fail.
    // Where the loaded libraries lie is read when such a Failing is made, into one table for the
    // process: arm it on one thread at a time.
    bool ourCodeOnly = false;
    // The failing allocation prints where it was made (the sanitizer's stack trace where one is
    // linked in, glibc's backtrace otherwise), to tell which allocation a failing case failed.
    bool report = false;
};

// While it lives, the calling thread's nth allocation from its creation on fails (n = 1: the very
// next one; 0: none). Only one may be alive per thread.
class Failing
{
public:
    explicit Failing(std::uint64_t n, bool everyAfter = false) noexcept;
    Failing(std::uint64_t n, const Options &options) noexcept;
    ~Failing();
    Failing(const Failing &) = delete;
    Failing &operator=(const Failing &) = delete;
    // Whether the allocation to fail was reached (and so failed).
    bool failed() const noexcept;
};

// Drives the loop above: next() starts run 1, 2, 3...; failing() arms that run's failure.
class EachAllocation
{
public:
    // limit: a bound on the runs, so that an operation that never stops allocating ends the loop
    // (next() then returns false and exhausted() is true).
    explicit EachAllocation(std::uint64_t limit = 1'000'000, bool everyAfter = false) noexcept
        : m_limit(limit), m_everyAfter(everyAfter)
    {
    }
    bool next() noexcept;
    // The failure of this run: its index()-th allocation fails while the returned object lives.
    [[nodiscard]] Failing failing() noexcept;
    std::uint64_t index() const noexcept { return m_index; }
    // Whether this run's allocation to fail was reached.
    bool failed() const noexcept;
    // Runs made; after the loop, one more than the number of allocations the operation made.
    std::uint64_t runs() const noexcept { return m_index; }
    bool exhausted() const noexcept { return m_exhausted; }

private:
    std::uint64_t m_limit;
    bool m_everyAfter;
    std::uint64_t m_index = 0;
    bool m_started = false;
    bool m_exhausted = false;
};

} // namespace allocfail
