#include "allocfail.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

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
}

#define ALLOCFAIL_NEXT(name) (__interceptor_##name ? __interceptor_##name : __libc_##name)

// The hooks run before the address sanitizer has mapped its shadow memory (the loader allocates
// while the sanitizer starts up), so they must not be instrumented.
#define ALLOCFAIL_HOOK __attribute__((no_sanitize("address", "undefined")))

namespace {

// Per thread and with the initial-exec model, so that reaching it allocates nothing and needs no
// lock (the program's own thread-local block is set up before any of its code runs).
struct ThreadState
{
    std::uint64_t count = 0;  // allocations this thread has made
    std::uint64_t failAt = 0; // the count that fails; 0: none
    bool everyAfter = false;
    bool hit = false;
};

__attribute__((tls_model("initial-exec"))) thread_local ThreadState t_state;

// Counts one allocation; true if it is to fail.
ALLOCFAIL_HOOK inline bool shouldFail() noexcept
{
    ThreadState &s = t_state;
    ++s.count;
    if (s.failAt == 0 || s.count < s.failAt || (s.count > s.failAt && !s.everyAfter))
        return false;
    s.hit = true;
    return true;
}

ALLOCFAIL_HOOK inline void *rawMalloc(std::size_t size) noexcept { return ALLOCFAIL_NEXT(malloc)(size); }
ALLOCFAIL_HOOK inline void rawFree(void *p) noexcept { ALLOCFAIL_NEXT(free)(p); }
ALLOCFAIL_HOOK inline void *rawAligned(std::size_t alignment, std::size_t size) noexcept
{
    return ALLOCFAIL_NEXT(memalign)(alignment, size);
}

void *newOrThrow(std::size_t size, std::size_t alignment)
{
    if (size == 0)
        size = 1;
    if (shouldFail())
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

void *newOrNull(std::size_t size, std::size_t alignment) noexcept
{
    try {
        return newOrThrow(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

} // namespace

extern "C" {

ALLOCFAIL_HOOK void *malloc(std::size_t size)
{
    if (shouldFail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return ALLOCFAIL_NEXT(malloc)(size);
}

ALLOCFAIL_HOOK void *calloc(std::size_t n, std::size_t size)
{
    if (shouldFail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return ALLOCFAIL_NEXT(calloc)(n, size);
}

ALLOCFAIL_HOOK void *realloc(void *p, std::size_t size)
{
    // realloc(p, 0) only frees: nothing to fail.
    if ((size != 0 || !p) && shouldFail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return ALLOCFAIL_NEXT(realloc)(p, size);
}

ALLOCFAIL_HOOK void *reallocarray(void *p, std::size_t n, std::size_t size)
{
    std::size_t total = 0;
    if (__builtin_mul_overflow(n, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(p, total);
}

ALLOCFAIL_HOOK void free(void *p)
{
    ALLOCFAIL_NEXT(free)(p);
}

ALLOCFAIL_HOOK void *memalign(std::size_t alignment, std::size_t size)
{
    if (shouldFail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return rawAligned(alignment, size);
}

ALLOCFAIL_HOOK void *aligned_alloc(std::size_t alignment, std::size_t size)
{
    return memalign(alignment, size);
}

ALLOCFAIL_HOOK int posix_memalign(void **out, std::size_t alignment, std::size_t size)
{
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    if (shouldFail())
        return ENOMEM;
    void *p = rawAligned(alignment, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

ALLOCFAIL_HOOK void *valloc(std::size_t size)
{
    return memalign(4096, size);
}

ALLOCFAIL_HOOK void *pvalloc(std::size_t size)
{
    return memalign(4096, (size + 4095) & ~std::size_t(4095));
}

} // extern "C"

void *operator new(std::size_t size) { return newOrThrow(size, 0); }
void *operator new[](std::size_t size) { return newOrThrow(size, 0); }
void *operator new(std::size_t size, std::align_val_t a) { return newOrThrow(size, std::size_t(a)); }
void *operator new[](std::size_t size, std::align_val_t a) { return newOrThrow(size, std::size_t(a)); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return newOrNull(size, 0); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return newOrNull(size, 0); }
void *operator new(std::size_t size, std::align_val_t a, const std::nothrow_t &) noexcept
{
    return newOrNull(size, std::size_t(a));
}
void *operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t &) noexcept
{
    return newOrNull(size, std::size_t(a));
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

Failing::Failing(std::uint64_t n, bool everyAfter) noexcept
{
    ThreadState &s = t_state;
    s.hit = false;
    s.everyAfter = everyAfter;
    s.failAt = n == 0 ? 0 : s.count + n;
}

Failing::~Failing()
{
    t_state.failAt = 0;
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
