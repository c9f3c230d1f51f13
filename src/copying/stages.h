// SPDX-License-Identifier: MIT
#pragma once

// What the streaming pass and the window's save share: a thread for a stage, and the old
// destination's pages let go before the new text is written.

#include "copyerror.h"
#include "filepath.h"

#include <pthread.h>
#include <signal.h>

#include <cstddef>

namespace rq54 {

// A thread for one stage, with a small stack and every signal blocked, so that the signals that
// end the program reach the calling thread alone, which holds them back while a new file stands
// under a name (DestinationWriter); the stack is small as the command runs under tight address-space
// limits. Joined when it goes.
class StageThread
{
public:
    template <typename F> explicit StageThread(F &run) : m_run(&run), m_call([](void *f) { (*static_cast<F *>(f))(); })
    {
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &previous);
        pthread_attr_t attr;
        int failed = ::pthread_attr_init(&attr);
        if (!failed) {
            ::pthread_attr_setstacksize(&attr, std::size_t(256) << 10);
            failed = ::pthread_create(&m_thread, &attr, &StageThread::entry, this);
            ::pthread_attr_destroy(&attr);
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        // The system is out of what a thread takes: memory, or its limit on threads.
        if (failed)
            throw CopyError::outOfMemory();
    }
    ~StageThread() { ::pthread_join(m_thread, nullptr); }
    StageThread(const StageThread &) = delete;
    StageThread &operator=(const StageThread &) = delete;

private:
    static void *entry(void *self)
    {
        auto *const t = static_cast<StageThread *>(self);
        t->m_call(t->m_run);
        return nullptr;
    }

    void *m_run;
    void (*m_call)(void *);
    pthread_t m_thread{};
};

// Drops the destination's old text from the page cache before a new one is written (why: at the
// definition). Nothing here is a failure.
void dropCachedOldText(const FilePath &source, const FilePath &destination) noexcept;
// The same where the source has been read whole already (the window's, which its box holds).
void dropCachedOldText(const FilePath &destination) noexcept;

} // namespace rq54
