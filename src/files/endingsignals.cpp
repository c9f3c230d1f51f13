#include "endingsignals.h"

#include <initializer_list>

#include <pthread.h>

namespace rq54 {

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
    m_active = ::pthread_sigmask(SIG_BLOCK, &ending, &m_previous) == 0;
}

EndingSignalsHeldBack::~EndingSignalsHeldBack()
{
    if (m_active)
        ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
}

} // namespace rq54
