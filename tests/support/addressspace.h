// SPDX-License-Identifier: MIT
#pragma once

// Runs a piece of a test with the process's address space limited to what it uses now plus
// headroom, so that a large allocation inside fails with std::bad_alloc; the limit is lifted
// again before returning. Not under a sanitizer that reserves address space of its own.

#include <QFile>

#include <functional>

#include <sys/resource.h>

namespace testsupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kReservesAddressSpace = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr bool kReservesAddressSpace = true;
#else
inline constexpr bool kReservesAddressSpace = false;
#endif
#else
inline constexpr bool kReservesAddressSpace = false;
#endif

// Returns false if the limit could not be set (the work is then not run).
inline bool withAddressSpaceHeadroom(rlim_t headroom, const std::function<void()> &work)
{
    QFile status(QStringLiteral("/proc/self/status"));
    qint64 vmSizeKiB = 0;
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmSize:"))
                vmSizeKiB = line.mid(7).trimmed().split(' ').first().toLongLong();
    }
    rlimit old{};
    if (vmSizeKiB <= 0 || ::getrlimit(RLIMIT_AS, &old) != 0)
        return false;
    rlimit limited = old;
    limited.rlim_cur = rlim_t(vmSizeKiB) * 1024 + headroom;
    if (::setrlimit(RLIMIT_AS, &limited) != 0)
        return false;
    struct Restore
    {
        rlimit old;
        ~Restore() { ::setrlimit(RLIMIT_AS, &old); }
    } restore{old};
    work();
    return true;
}

} // namespace testsupport
