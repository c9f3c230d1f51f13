// SPDX-License-Identifier: MIT
#include "endingsignals.h"

#include <atomic>
#include <initializer_list>

#include <pthread.h>

namespace rq54 {

namespace {

// Blocks the ending signals for one thread through a saved mask, and separately keeps a
// process-wide count of living EndingHarmless objects.
std::atomic<int> g_harmless{0};

} // namespace

sigset_t endingSignalSet() noexcept
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&set, signal);
    return set;
}

EndingSignalsHeldBack::EndingSignalsHeldBack() noexcept
{
    const sigset_t ending = endingSignalSet();
    // On failure m_previous holds no mask to restore, so the destructor then does nothing.
    m_active = ::pthread_sigmask(SIG_BLOCK, &ending, &m_previous) == 0;
}

EndingSignalsHeldBack::~EndingSignalsHeldBack()
{
    if (m_active)
        ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
}

EndingHarmless::EndingHarmless() noexcept
{
    g_harmless.fetch_add(1, std::memory_order_acq_rel);
}

EndingHarmless::~EndingHarmless()
{
    // A count lets lifetimes overlap: with two alive, the first to go leaves 1 and now() stays
    // true.
    g_harmless.fetch_sub(1, std::memory_order_acq_rel);
}

bool EndingHarmless::now() noexcept
{
    return g_harmless.load(std::memory_order_acquire) > 0;
}

} // namespace rq54
