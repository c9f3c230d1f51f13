#include "endingsignals.h"

#include <initializer_list>

#include <pthread.h>

namespace rq54 {

EndingSignalsHeldBack::EndingSignalsHeldBack() noexcept
{
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&ending, signal);
    m_active = ::pthread_sigmask(SIG_BLOCK, &ending, &m_previous) == 0;
}

EndingSignalsHeldBack::~EndingSignalsHeldBack()
{
    if (m_active)
        ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
}

} // namespace rq54
