/*
 * Makes one chosen allocation of the current thread fail while the rest go through to the
 * sanitizer. Constructing a FailingAllocation first records where each loaded module's code lies,
 * then arms a per-thread countdown. The allocating entry points pass their return address to
 * shouldFail, which classifies it, walks the stack only when it lies in a runtime library, and
 * counts down for program code alone. At zero the countdown disarms itself, and the entry point
 * reports the failure in its own way: null, an error code or std::bad_alloc. Freeing is never
 * counted.
 */
#include "failing_allocator.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>

#include <link.h>
#include <sanitizer/common_interface_defs.h>
#include <unwind.h>

// The fuzzer is always built with the address sanitizer, whose allocation functions are weak
// aliases of these: the replacements below hand every allocation on to them.
extern "C" {
void *__interceptor_malloc(std::size_t);
void *__interceptor_calloc(std::size_t, std::size_t);
void *__interceptor_realloc(void *, std::size_t);
void __interceptor_free(void *);
void *__interceptor_memalign(std::size_t, std::size_t);
}

namespace {

enum class Module : unsigned char { Program, Runtime, Foreign };

// Half-open: begin belongs to the module, end does not.
struct Range
{
    std::uintptr_t begin;
    std::uintptr_t end;
    Module module;
};

// Where each loaded object's code lies; filled, without allocating, whenever a failure is armed
// (a plugin may have been loaded since the last time).
struct Ranges
{
    Range range[512];
    int count = 0;
};
// Shared by all threads, unlike t_state, and rewritten at each arming.
Ranges g_ranges;

bool nameHas(const char *name, const char *part) noexcept
{
    return std::strstr(name, part) != nullptr;
}

// Called by dl_iterate_phdr once per loaded object; returning 0 keeps the iteration going. The
// main program comes first and has an empty name, hence the test for both. Once the table is full,
// further segments are dropped and their addresses count as Foreign.
int collectRanges(dl_phdr_info *info, std::size_t, void *data) noexcept
{
    auto *ranges = static_cast<Ranges *>(data);
    const char *name = info->dlpi_name ? info->dlpi_name : "";
    Module module = Module::Foreign;
    if (ranges->count == 0 && name[0] == '\0')
        module = Module::Program;
    else if (nameHas(name, "libQt6Core.") || nameHas(name, "libstdc++.") || nameHas(name, "libc.so")
             || nameHas(name, "libm.so") || nameHas(name, "libgcc_s.") || nameHas(name, "ld-linux"))
        module = Module::Runtime;
    for (int i = 0; i < info->dlpi_phnum && ranges->count < int(std::size(ranges->range)); ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        // Only executable segments matter, because the addresses looked up are return addresses.
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X))
            continue;
        // Segment addresses are relative to the load base: base 0x500000 with p_vaddr 0x1000 and
        // p_memsz 0x2000 gives 0x501000 up to 0x503000.
        const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        ranges->range[ranges->count++] = {begin, begin + ph.p_memsz, module};
    }
    return 0;
}

Module moduleOf(std::uintptr_t ip) noexcept
{
    for (int i = 0; i < g_ranges.count; ++i) {
        if (ip >= g_ranges.range[i].begin && ip < g_ranges.range[i].end)
            return g_ranges.range[i].module;
    }
    // An address in no known range is treated as Foreign, so doubt means the allocation is not
    // failed.
    return Module::Foreign;
}

struct Frames
{
    std::uintptr_t ip[96];
    int count = 0;
};

_Unwind_Reason_Code collectFrame(_Unwind_Context *context, void *data) noexcept
{
    auto *frames = static_cast<Frames *>(data);
    // Deeper frames are cut off; if the first 96 hold no deciding frame, forProgram answers false.
    if (frames->count == int(std::size(frames->ip)))
        return _URC_END_OF_STACK;
    frames->ip[frames->count++] = std::uintptr_t(_Unwind_GetIP(context));
    return _URC_NO_REASON;
}

// Whether an allocation made from `caller` is made for the program's own code: see the header.
bool forProgram(std::uintptr_t caller) noexcept
{
    switch (moduleOf(caller)) {
    case Module::Program:
        return true;
    case Module::Foreign:
        return false;
    case Module::Runtime:
        break;
    }
    Frames frames;
    _Unwind_Backtrace(collectFrame, &frames);
    int i = 0;
    // The innermost frames are this allocator's own functions, which are part of the program and
    // would make every allocation count. Skipping to the caller leaves them out; if the caller is
    // not found, the next loop does not run and the answer is false.
    while (i < frames.count && frames.ip[i] != caller)
        ++i;
    for (; i < frames.count; ++i) {
        switch (moduleOf(frames.ip[i])) {
        case Module::Program:
            return true;
        case Module::Foreign:
            return false;
        case Module::Runtime:
            break;
        }
    }
    return false;
}

struct ThreadState
{
    bool armed = false;
    bool inside = false; // walking the stack: what the unwinder allocates is not counted
    // Outlives the FailingAllocation that set it, until the next one is constructed.
    bool hit = false;
    bool report = false;
    std::uint64_t left = 0; // allocations for the program until the one that fails
};

// Initial-exec, so that reaching it allocates nothing (the program's own thread-local block is
// set up before any of its code runs).
__attribute__((tls_model("initial-exec"))) thread_local ThreadState t_state;

bool shouldFail(const void *caller) noexcept
{
    ThreadState &s = t_state;
    if (!s.armed || s.inside)
        return false;
    // Unwinding may allocate and so re-enter this function; the flag makes that nested call return
    // at once instead of recursing.
    s.inside = true;
    const bool counts = forProgram(std::uintptr_t(caller));
    s.inside = false;
    // Allocations that don't count leave the countdown alone. With left at 3, the first two that
    // count bring it to 2 and 1 and succeed, and the third brings it to 0 and fails.
    if (!counts || --s.left > 0)
        return false;
    // Disarmed before returning, so that just one allocation fails and those made while throwing
    // or handling the error succeed.
    s.armed = false;
    s.hit = true;
    if (s.report) {
        s.inside = true;
        __sanitizer_print_stack_trace();
        s.inside = false;
    }
    return true;
}

void *allocateOrThrow(std::size_t size, std::size_t alignment, const void *caller)
{
    // operator new must return a non-null pointer even for zero bytes.
    if (size == 0)
        size = 1;
    // A deliberate failure throws directly, without giving the new handler a chance to retry.
    if (shouldFail(caller))
        throw std::bad_alloc();
    for (;;) {
        // The unaligned forms pass 0 and so take the malloc branch.
        void *p = alignment > alignof(std::max_align_t) ? __interceptor_memalign(alignment, size) : __interceptor_malloc(size);
        if (p)
            return p;
        const std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        // The handler is expected to free memory, throw or end the program; if it just returns,
        // the allocation is tried again.
        handler();
    }
}

void *allocateOrNull(std::size_t size, std::size_t alignment, const void *caller) noexcept
{
    try {
        return allocateOrThrow(size, alignment, caller);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

} // namespace

// A macro because it must expand inside the entry point itself: in a helper function it would
// yield an address in this program, and every allocation would count.
#define CALLER __builtin_return_address(0)

extern "C" {

void *malloc(std::size_t size)
{
    if (shouldFail(CALLER)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __interceptor_malloc(size);
}

void *calloc(std::size_t n, std::size_t size)
{
    if (shouldFail(CALLER)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __interceptor_calloc(n, size);
}

// On failure the old block is untouched and still belongs to the caller.
void *realloc(void *p, std::size_t size)
{
    // realloc(p, 0) only frees: nothing to fail.
    if ((size != 0 || !p) && shouldFail(CALLER)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __interceptor_realloc(p, size);
}

void free(void *p)
{
    __interceptor_free(p);
}

void *memalign(std::size_t alignment, std::size_t size)
{
    if (shouldFail(CALLER)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __interceptor_memalign(alignment, size);
}

void *aligned_alloc(std::size_t alignment, std::size_t size)
{
    if (shouldFail(CALLER)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __interceptor_memalign(alignment, size);
}

int posix_memalign(void **out, std::size_t alignment, std::size_t size)
{
    // Checked before shouldFail, so an invalid request doesn't use up the countdown. The mask test
    // accepts powers of two: 32 & 31 is 0, while 24 & 23 is 16 and is refused.
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    if (shouldFail(CALLER))
        return ENOMEM;
    void *p = __interceptor_memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

} // extern "C"

void *operator new(std::size_t size) { return allocateOrThrow(size, 0, CALLER); }
void *operator new[](std::size_t size) { return allocateOrThrow(size, 0, CALLER); }
void *operator new(std::size_t size, std::align_val_t a) { return allocateOrThrow(size, std::size_t(a), CALLER); }
void *operator new[](std::size_t size, std::align_val_t a) { return allocateOrThrow(size, std::size_t(a), CALLER); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return allocateOrNull(size, 0, CALLER); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return allocateOrNull(size, 0, CALLER); }
void *operator new(std::size_t size, std::align_val_t a, const std::nothrow_t &) noexcept
{
    return allocateOrNull(size, std::size_t(a), CALLER);
}
void *operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t &) noexcept
{
    return allocateOrNull(size, std::size_t(a), CALLER);
}

// Every form can ignore size and alignment, since memory from both malloc and memalign is released
// by the same free.
void operator delete(void *p) noexcept { __interceptor_free(p); }
void operator delete[](void *p) noexcept { __interceptor_free(p); }
void operator delete(void *p, std::size_t) noexcept { __interceptor_free(p); }
void operator delete[](void *p, std::size_t) noexcept { __interceptor_free(p); }
void operator delete(void *p, std::align_val_t) noexcept { __interceptor_free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { __interceptor_free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { __interceptor_free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { __interceptor_free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { __interceptor_free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { __interceptor_free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { __interceptor_free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { __interceptor_free(p); }

namespace fuzzalloc {

FailingAllocation::FailingAllocation(std::uint64_t n, bool report) noexcept
{
    // The table must be complete before armed is set, as shouldFail consults it from the first
    // armed allocation on. An n of 0 arms nothing, so failed() stays false.
    g_ranges.count = 0;
    dl_iterate_phdr(collectRanges, &g_ranges);
    ThreadState &s = t_state;
    s.hit = false;
    s.report = report;
    s.left = n;
    s.armed = n > 0;
}

FailingAllocation::~FailingAllocation()
{
    t_state.armed = false;
}

// Reads the calling thread's state, so ask on the thread that constructed the object.
bool FailingAllocation::failed() const noexcept
{
    return t_state.hit;
}

} // namespace fuzzalloc
