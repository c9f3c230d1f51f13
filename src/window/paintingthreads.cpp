// SPDX-License-Identifier: MIT
#include "paintingthreads.h"

#include <QSemaphore>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <memory>
#include <vector>

#include <pthread.h>
#include <semaphore.h>

namespace rq54 {

namespace {

// A fill's share needs a few buffers of a few KiB on the stack; a small stack leaves more of a
// limited address space to the text.
constexpr unsigned kStackSize = 1u << 20;
// A fill is cut into a share per 64 rows, so a window the size of a screen makes about 17 shares;
// each thread costs its stack and an allocator arena of the address space.
constexpr int kMostThreads = 4;

void *waitForRelease(void *release)
{
    while (::sem_wait(static_cast<sem_t *>(release)) != 0) {
    }
    return nullptr;
}

// How many threads can start now, each with the pool's stack: they are started and all held
// until the last has started or failed, then let go.
int threadsThatCanStart(int wanted) noexcept
{
    sem_t release;
    if (::sem_init(&release, 0, 0) != 0)
        return 0;
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) {
        ::sem_destroy(&release);
        return 0;
    }
    ::pthread_attr_setstacksize(&attributes, kStackSize);
    std::vector<pthread_t> started;
    try {
        started.reserve(std::size_t(wanted));
    } catch (...) {
        wanted = 0;
    }
    for (int i = 0; i < wanted; ++i) {
        pthread_t thread;
        if (::pthread_create(&thread, &attributes, waitForRelease, &release) != 0)
            break;
        started.push_back(thread);
    }
    ::pthread_attr_destroy(&attributes);
    for (std::size_t i = 0; i < started.size(); ++i)
        ::sem_post(&release);
    for (const pthread_t thread : started)
        ::pthread_join(thread, nullptr);
    ::sem_destroy(&release);
    return int(started.size());
}

} // namespace

int keepPaintingThreads() noexcept
{
    const int count = threadsThatCanStart(std::clamp(QThread::idealThreadCount(), 1, kMostThreads));
    if (count == 0)
        return 0;
    try {
        QThreadPool *pool = QThreadPool::globalInstance();
        pool->setStackSize(kStackSize);
        pool->setExpiryTimeout(-1);
        pool->setMaxThreadCount(count);
        // Each task holds its thread until all have theirs, so that count threads are started.
        // Shared, should a task run after this has given up waiting for it.
        auto arrived = std::make_shared<QSemaphore>();
        auto go = std::make_shared<QSemaphore>();
        for (int i = 0; i < count; ++i) {
            pool->start([arrived, go] {
                arrived->release();
                go->acquire();
            });
        }
        const bool all = arrived->tryAcquire(count, 10000);
        go->release(count);
        return all ? count : 0;
    } catch (...) {
        return 0;
    }
}

} // namespace rq54
