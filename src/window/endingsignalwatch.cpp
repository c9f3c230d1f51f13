// SPDX-License-Identifier: MIT
#include "endingsignalwatch.h"

#include "endingsignals.h"

#include <QSocketNotifier>

#include <initializer_list>

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace rq54 {

void holdBackEndingSignals() noexcept
{
    const sigset_t ending = endingSignalSet();
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
}

EndingSignalWatch::EndingSignalWatch(QObject *parent) : QObject(parent)
{
    sigset_t held;
    // With no new set given, this only reads the thread's mask.
    if (::pthread_sigmask(SIG_BLOCK, nullptr, &held) != 0)
        return;
    const sigset_t ending = endingSignalSet();
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        // A signalfd receives only blocked signals, so a single one not held back means no
        // watching at all.
        if (sigismember(&held, signal) != 1 || sigismember(&ending, signal) != 1)
            return;
    }
    m_fd = ::signalfd(-1, &ending, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_fd < 0)
        return;
    m_notifier = new QSocketNotifier(qintptr(m_fd), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        signalfd_siginfo info;
        bool read = false;
        // Reads until nothing is left, which the non-blocking descriptor reports as a failed read;
        // SIGINT and SIGTERM waiting together give one arrived.
        while (::read(m_fd, &info, sizeof info) == ssize_t(sizeof info))
            read = true;
        if (read)
            Q_EMIT arrived();
    });
}

EndingSignalWatch::~EndingSignalWatch()
{
    // Left to QObject, the notifier would be deleted only after its descriptor was closed.
    delete m_notifier;
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace rq54
