// SPDX-License-Identifier: MIT
#include "allocfail.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include <execinfo.h>
#include <link.h>
#include <unistd.h>
#include <unwind.h>

// The allocator every replaced function hands on to: the address sanitizer's where one is linked
// in (its own definitions of these names are weak aliases of its __interceptor_ functions, which
// then stand unused), glibc's otherwise. Chosen when the program is loaded, so this file need not be
// built with the program's sanitizer flags.
extern "C" {
void *__interceptor_malloc(std::size_t) __attribute__((weak));
void *__interceptor_calloc(std::size_t, std::size_t) __attribute__((weak));
void *__interceptor_realloc(void *, std::size_t) __attribute__((weak));
void __interceptor_free(void *) __attribute__((weak));
void *__interceptor_memalign(std::size_t, std::size_t) __attribute__((weak));
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void __libc_free(void *);
void *__libc_memalign(std::size_t, std::size_t);
void __sanitizer_print_stack_trace() __attribute__((weak));
}

#define ALLOCFAIL_NEXT(name) (__interceptor_##name ? __interceptor_##name : __libc_##name)

// The hooks run before the address sanitizer has mapped its shadow memory (the loader allocates
// while the sanitizer starts up), so they must not be instrumented.
#define ALLOCFAIL_HOOK __attribute__((no_sanitize("address", "undefined")))

namespace {

// Which code an allocation is made for: see "our code" in the header.
enum class Module : unsigned char { Program, Runtime, Foreign };

struct Range
{
    std::uintptr_t begin;
    std::uintptr_t end;
    Module module;
};

// Where each loaded object's code lies; filled, without allocating, whenever a failure limited to
// our code is armed (a plugin may have been loaded since the last time).
struct Ranges
{
    Range range[512];
    int count = 0;
    bool programSeen = false;
};
Ranges g_ranges;

bool nameHas(const char *name, const char *part) noexcept
{
    return std::strstr(name, part) != nullptr;
}

int collectRanges(dl_phdr_info *info, std::size_t, void *data) noexcept
{
    auto *ranges = static_cast<Ranges *>(data);
    const char *name = info->dlpi_name ? info->dlpi_name : "";
    Module module = Module::Foreign;
    // The loader lists the program itself first, under an empty name.
    if (!ranges->programSeen) {
        ranges->programSeen = true;
        module = Module::Program;
    } else if (nameHas(name, "libQt6Core.") || nameHas(name, "libstdc++.") || nameHas(name, "libc.so")
               || nameHas(name, "libm.so") || nameHas(name, "libgcc_s.") || nameHas(name, "ld-linux")) {
        module = Module::Runtime;
    }
    for (int i = 0; i < info->dlpi_phnum && ranges->count < int(std::size(ranges->range)); ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X))
            continue;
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
    if (frames->count == int(std::size(frames->ip)))
        return _URC_END_OF_STACK;
    frames->ip[frames->count++] = std::uintptr_t(_Unwind_GetIP(context));
    return _URC_NO_REASON;
}

// Whether an allocation called from `caller` is made for our code. Only the runtime's callers need
// the stack walked: the rest tell by where they lie.
bool forOurCode(std::uintptr_t caller) noexcept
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

void printWhere() noexcept
{
    if (__sanitizer_print_stack_trace) {
        __sanitizer_print_stack_trace();
        return;
    }
    void *frames[64];
    const int n = ::backtrace(frames, int(std::size(frames)));
    static const char heading[] = "allocfail: the allocation made to fail:\n";
    if (::write(STDERR_FILENO, heading, sizeof heading - 1) < 0)
        return;
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

// Per thread and with the initial-exec model, so that reaching it allocates nothing and needs no
// lock (the program's own thread-local block is set up before any of its code runs).
struct ThreadState
{
    std::uint64_t count = 0; // allocations this thread has made
    std::uint64_t left = 0;  // while armed: allocations that count, up to and with the one to fail
    bool armed = false;
    bool everyAfter = false;
    bool ourCodeOnly = false;
    bool report = false;
    bool hit = false;
    // Inside the harness (walking the stack, printing it): what that allocates is neither counted
    // nor failed.
    bool inside = false;
};

__attribute__((tls_model("initial-exec"))) thread_local ThreadState t_state;

// Counts one allocation; true if it is to fail.
ALLOCFAIL_HOOK inline bool shouldFail(const void *caller) noexcept
{
    ThreadState &s = t_state;
    if (s.inside)
        return false;
    ++s.count;
    if (!s.armed)
        return false;
    if (s.ourCodeOnly) {
        s.inside = true;
        const bool ours = forOurCode(std::uintptr_t(caller));
        s.inside = false;
        if (!ours)
            return false;
    }
    if (s.left > 1) {
        --s.left;
        return false;
    }
    const bool first = !s.hit;
    s.hit = true;
    s.armed = s.everyAfter;
    if (s.report && first) {
        s.inside = true;
        printWhere();
        s.inside = false;
    }
    return true;
}

ALLOCFAIL_HOOK inline void *rawMalloc(std::size_t size) noexcept { return ALLOCFAIL_NEXT(malloc)(size); }
ALLOCFAIL_HOOK inline void rawFree(void *p) noexcept { ALLOCFAIL_NEXT(free)(p); }
ALLOCFAIL_HOOK inline void *rawAligned(std::size_t alignment, std::size_t size) noexcept
{
    return ALLOCFAIL_NEXT(memalign)(alignment, size);
}

void *newOrThrow(std::size_t size, std::size_t alignment, const void *caller)
{
    if (size == 0)
        size = 1;
    if (shouldFail(caller))
        throw std::bad_alloc();
    for (;;) {
        void *p = alignment > alignof(std::max_align_t) ? rawAligned(alignment, size) : rawMalloc(size);
        if (p)
            return p;
        const std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}

void *newOrNull(std::size_t size, std::size_t alignment, const void *caller) noexcept
{
    try {
        return newOrThrow(size, alignment, caller);
    } catch (...) {
        return nullptr;
    }
}

// The forms that hand on to another take their caller along, so that the filter sees the code that
// asked, not this file.
ALLOCFAIL_HOOK void *reallocFrom(void *p, std::size_t size, const void *caller) noexcept
{
    // realloc(p, 0) only frees: nothing to fail.
    if ((size != 0 || !p) && shouldFail(caller)) {
        errno = ENOMEM;
        return nullptr;
    }
    return ALLOCFAIL_NEXT(realloc)(p, size);
}

ALLOCFAIL_HOOK void *alignedFrom(std::size_t alignment, std::size_t size, const void *caller) noexcept
{
    if (shouldFail(caller)) {
        errno = ENOMEM;
        return nullptr;
    }
    return rawAligned(alignment, size);
}

} // namespace

#define ALLOCFAIL_CALLER __builtin_return_address(0)

extern "C" {

ALLOCFAIL_HOOK void *malloc(std::size_t size)
{
    if (shouldFail(ALLOCFAIL_CALLER)) {
        errno = ENOMEM;
        return nullptr;
    }
    return ALLOCFAIL_NEXT(malloc)(size);
}

ALLOCFAIL_HOOK void *calloc(std::size_t n, std::size_t size)
{
    if (shouldFail(ALLOCFAIL_CALLER)) {
        errno = ENOMEM;
        return nullptr;
    }
    return ALLOCFAIL_NEXT(calloc)(n, size);
}

ALLOCFAIL_HOOK void *realloc(void *p, std::size_t size)
{
    return reallocFrom(p, size, ALLOCFAIL_CALLER);
}

ALLOCFAIL_HOOK void *reallocarray(void *p, std::size_t n, std::size_t size)
{
    std::size_t total = 0;
    if (__builtin_mul_overflow(n, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return reallocFrom(p, total, ALLOCFAIL_CALLER);
}

ALLOCFAIL_HOOK void free(void *p)
{
    ALLOCFAIL_NEXT(free)(p);
}

ALLOCFAIL_HOOK void *memalign(std::size_t alignment, std::size_t size)
{
    return alignedFrom(alignment, size, ALLOCFAIL_CALLER);
}

ALLOCFAIL_HOOK void *aligned_alloc(std::size_t alignment, std::size_t size)
{
    return alignedFrom(alignment, size, ALLOCFAIL_CALLER);
}

ALLOCFAIL_HOOK int posix_memalign(void **out, std::size_t alignment, std::size_t size)
{
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    if (shouldFail(ALLOCFAIL_CALLER))
        return ENOMEM;
    void *p = rawAligned(alignment, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

ALLOCFAIL_HOOK void *valloc(std::size_t size)
{
    return alignedFrom(4096, size, ALLOCFAIL_CALLER);
}

ALLOCFAIL_HOOK void *pvalloc(std::size_t size)
{
    return alignedFrom(4096, (size + 4095) & ~std::size_t(4095), ALLOCFAIL_CALLER);
}

} // extern "C"

void *operator new(std::size_t size) { return newOrThrow(size, 0, ALLOCFAIL_CALLER); }
void *operator new[](std::size_t size) { return newOrThrow(size, 0, ALLOCFAIL_CALLER); }
void *operator new(std::size_t size, std::align_val_t a) { return newOrThrow(size, std::size_t(a), ALLOCFAIL_CALLER); }
void *operator new[](std::size_t size, std::align_val_t a) { return newOrThrow(size, std::size_t(a), ALLOCFAIL_CALLER); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return newOrNull(size, 0, ALLOCFAIL_CALLER); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return newOrNull(size, 0, ALLOCFAIL_CALLER); }
void *operator new(std::size_t size, std::align_val_t a, const std::nothrow_t &) noexcept
{
    return newOrNull(size, std::size_t(a), ALLOCFAIL_CALLER);
}
void *operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t &) noexcept
{
    return newOrNull(size, std::size_t(a), ALLOCFAIL_CALLER);
}

void operator delete(void *p) noexcept { rawFree(p); }
void operator delete[](void *p) noexcept { rawFree(p); }
void operator delete(void *p, std::size_t) noexcept { rawFree(p); }
void operator delete[](void *p, std::size_t) noexcept { rawFree(p); }
void operator delete(void *p, std::align_val_t) noexcept { rawFree(p); }
void operator delete[](void *p, std::align_val_t) noexcept { rawFree(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { rawFree(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { rawFree(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { rawFree(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { rawFree(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { rawFree(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { rawFree(p); }

namespace allocfail {

bool available() noexcept
{
    return true;
}

Counting::Counting() noexcept : m_start(t_state.count) {}

Counting::~Counting() = default;

std::uint64_t Counting::count() const noexcept
{
    return t_state.count - m_start;
}

Failing::Failing(std::uint64_t n, bool everyAfter) noexcept : Failing(n, Options{everyAfter, false, false}) {}

Failing::Failing(std::uint64_t n, const Options &options) noexcept
{
    ThreadState &s = t_state;
    if (options.ourCodeOnly) {
        s.inside = true;
        g_ranges.count = 0;
        g_ranges.programSeen = false;
        dl_iterate_phdr(collectRanges, &g_ranges);
        s.inside = false;
    }
    s.hit = false;
    s.everyAfter = options.everyAfter;
    s.ourCodeOnly = options.ourCodeOnly;
    s.report = options.report;
    s.left = n;
    s.armed = n > 0;
}

Failing::~Failing()
{
    t_state.armed = false;
}

bool Failing::failed() const noexcept
{
    return t_state.hit;
}

bool EachAllocation::next() noexcept
{
    if (!m_started) {
        m_started = true;
        m_index = 1;
        t_state.hit = false;
        return true;
    }
    if (!t_state.hit)
        return false;
    if (m_index >= m_limit) {
        m_exhausted = true;
        return false;
    }
    ++m_index;
    t_state.hit = false;
    return true;
}

Failing EachAllocation::failing() noexcept
{
    return Failing(m_index, m_everyAfter);
}

bool EachAllocation::failed() const noexcept
{
    return t_state.hit;
}

} // namespace allocfail
